// Reading and checking the text fields of the settings dialogs: decimal numbers and dotted IPv4
// addresses, and the mark a dialog puts on a field it refuses.
#pragma once

#include <QString>

#include <array>

class QLineEdit;

// The four numbers of an IPv4 address.
using Ipv4Address = std::array<int, 4>;

// A decimal number; text that is not one gives 0. Blanks around the number are ignored.
int decimal_field(const QString &text);

// Reads a dotted IPv4 address: exactly four groups separated by ".", each of one to three
// decimal digits (leading zeros allowed, read as decimal) with a value of at most 255; blanks
// around a group are ignored. False for anything else, *address then unchanged.
bool parse_ipv4(const QString &text, Ipv4Address *address);

// "10.0.0.1": the four numbers in decimal without leading zeros.
QString ipv4_text(const Ipv4Address &address);

// Each dot-separated group of a stored address left-padded with "0" to three digits, as the
// input mask of an address field wants it: "10.0.0.1" gives "010.000.000.001". Groups longer
// than three characters stay as they are.
QString padded_ipv4(const QString &address);

// Marks a field whose text was refused (a red frame), or clears the mark.
void mark_invalid(QLineEdit *edit, bool invalid);
