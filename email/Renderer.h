#pragma once

#include "base/Result.h"
#include "email/Delivery.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel::email {

// Where the card program lives and how long a render may take. Empty paths mean the
// program beside the running executable and the "email-renders" folder of the user's
// cache location.
struct RendererOptions {
    QString program;
    QString rendersDir;
    int timeLimitMs = 10000;
    int killWaitMs = 1000;
};

// Produces the PNG of one notification card by running kvel-email-render in a private
// work folder, one render at a time. Every outcome reaches the completion, never an
// exception: the PNG bytes, or an Error ("render-busy", else "render" with the reason).
class Renderer : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(Result<QByteArray>)>;

    explicit Renderer(QObject *parent = nullptr, RendererOptions options = {});
    // A pending completion is released without being called; a running program is killed.
    ~Renderer() override;

    // Draws the notification card of a delivery. Refusals and set-up failures complete
    // during the call, everything else later on this object's thread.
    void render(const Delivery &delivery, Completion completion);
    // The same for a card {"title", "severity", "lines"} as it stands.
    void renderCard(const Json &card, Completion completion);
    // Ends a pending render early; it completes as a failure. Nothing when idle.
    void cancel();
    bool busy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel::email
