/*
 * Helpers that read decimal numbers and dotted IPv4 addresses from the text of settings fields,
 * format an address back for an input mask, and frame a refused field in red.
 */
#include "form_fields.h"

#include <QLineEdit>
#include <QStringList>

namespace {

const char kInvalidStyle[] = "QLineEdit { border: 1px solid red; }";

} // namespace

int decimal_field(const QString &text) {
    return text.trimmed().toInt(nullptr, 10);
}

bool parse_ipv4(const QString &text, Ipv4Address *address) {
    const QStringList groups = text.split('.');
    if (groups.size() != 4)
        return false;
    // The address is parsed into a local, so *address changes only when all four groups pass.
    Ipv4Address read = {};
    for (int i = 0; i < 4; ++i) {
        const QString group = groups[i].trimmed();
        if (group.isEmpty() || group.size() > 3)
            return false;
        for (const QChar c : group)
            if (c.unicode() < u'0' || c.unicode() > u'9') // isDigit() takes other scripts' too
                return false;
        // toInt reads decimal, so "010" becomes 10. The length check above keeps the value at 999
        // or below before the 255 test.
        read[i] = group.toInt();
        if (read[i] > 255)
            return false;
    }
    *address = read;
    return true;
}

QString ipv4_text(const Ipv4Address &address) {
    return QString("%1.%2.%3.%4").arg(address[0]).arg(address[1]).arg(address[2]).arg(address[3]);
}

QString padded_ipv4(const QString &address) {
    QStringList groups = address.split('.');
    for (QString &group : groups)
        group = group.rightJustified(3, '0');
    return groups.join('.');
}

void mark_invalid(QLineEdit *edit, bool invalid) {
    // An empty style sheet removes the red frame.
    edit->setStyleSheet(invalid ? kInvalidStyle : "");
}
