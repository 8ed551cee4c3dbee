#pragma once
// The input checks the editors' entries share: the texts they show and the
// reading of a typed number.
#include <QChar>
#include <QString>

#include <cstdint>

// The texts of the number and dial-number checks.
QString EditorRangeMessage(const QString& min, const QString& max);
extern const QString kEditorBadCharacters;
// A whole number of decimal (or hexadecimal) digits: its value, saturated far
// above every limit, or -1 when the text is not one.
std::int64_t EditorDecimalValue(const QString& text);
std::int64_t EditorHexValue(const QString& text);
bool EditorIsDigit(QChar c);
bool EditorIsHexDigit(QChar c);
