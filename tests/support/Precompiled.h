// What nearly every test and benchmark includes, precompiled once per folder of them:
// Qt Test with all of Qt Core, and the network and widget classes they use most where
// the folder links those modules.
#pragma once

#include <QtTest>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QWidget>
#endif

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
