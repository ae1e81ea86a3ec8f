#pragma once

#include "bench/Spread.h"

#include <cstdio>
#include <functional>
#include <vector>

// Our side and its peer measured in pairs: each round runs both, the order flipping
// from round to round, and the round's ratio is ours over the peer's. A busy spell on
// the machine then lands on both halves of a ratio rather than on one side's figures,
// so the median ratio holds on a loaded machine where a ratio of medians would not.
struct PeerRatio {
    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> ratios;

    // Runs `rounds` pairs; each side returns its measurement of one sample.
    void sample(int rounds, const std::function<double()> &oursOnce, const std::function<double()> &peerOnce)
    {
        for (int round = 0; round < rounds; ++round) {
            double mine = 0;
            double theirs = 0;
            if (round % 2 == 0) {
                mine = oursOnce();
                theirs = peerOnce();
            } else {
                theirs = peerOnce();
                mine = oursOnce();
            }
            add(mine, theirs);
        }
    }

    void add(double mine, double theirs)
    {
        ours.push_back(mine);
        peer.push_back(theirs);
        ratios.push_back(mine / theirs);
    }

    double medianRatio() const { return median(ratios); }

    void print(const char *oursName, const char *peerName, const char *unit) const
    {
        printSpread(oursName, ours, unit);
        printSpread(peerName, peer, unit);
        printSpread("ratio of each pair", ratios, "");
    }
};
