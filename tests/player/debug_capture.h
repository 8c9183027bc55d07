// Collects the Qt debug output of a test while it lives, from whichever thread writes it.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

class DebugCapture {
  public:
    DebugCapture() {
        {
            std::lock_guard<std::mutex> lock(mu());
            store().clear();
        }
        previous = qInstallMessageHandler(&DebugCapture::handler);
    }
    ~DebugCapture() { qInstallMessageHandler(previous); }
    // A copy of what was written so far.
    static QStringList lines() {
        std::lock_guard<std::mutex> lock(mu());
        return store();
    }

  private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static QStringList &store() {
        static QStringList captured;
        return captured;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg) {
        std::lock_guard<std::mutex> lock(mu());
        store().append(msg);
    }
    QtMessageHandler previous;
};
