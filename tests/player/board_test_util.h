// Small pieces the tests of the AI encoder board client and dialog share: board messages with
// their checksum, an event loop pumped until a condition holds, and a press on a widget.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QThread>
#include <QWidget>

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

namespace boardtest {

using Bytes = std::vector<uint8_t>;

// The byte sum of a message without its byte 2, written into byte 2.
inline Bytes with_checksum(Bytes m) {
    unsigned sum = 0;
    for (size_t i = 0; i < m.size(); i++)
        if (i != 2)
            sum += m[i];
    m[2] = (uint8_t)sum;
    return m;
}

// The board's acknowledgement of `command` with result `code`.
inline Bytes ack(uint8_t code, uint8_t command) {
    return with_checksum({0xA5, 0xFF, 0, 0x02, code, command});
}

// Runs the event loop until pred holds or ms pass; pred's last value.
inline bool wait_until(const std::function<bool()> &pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// A left-button press on a widget (what the dialog's custom labels react to).
inline void press(QWidget *w) {
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace boardtest
