#pragma once
// The program editors' common base and the text codecs they share with the
// master-code dialogs: line codes, packed dial numbers and key codes.
//
// The codecs are plain functions over QString; the only one that talks to the
// user, CheckKeyCode, does so through the message sink, so they run without a
// display.
#include "core/QoCommon.h"
#include "core/QoStream.h"

#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// A packed dial number: the low half of byte 0 counts the characters (0 to
// 15); the characters follow as half-bytes, high half of byte 0 first.
using TQorPhoneNumber = std::array<std::uint8_t, 8>;

// The editor's own item clipboard.
struct TQorDataClipBoard {
    std::uint8_t DataType = 0;       // 0: empty; else the kind of item copied
    std::vector<std::uint8_t> Data;  // exactly one item of that kind; empty while DataType is 0
};

class TQorProgramForm : public QWidget {
    Q_OBJECT
public:
    TQorProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t Revision);
    ~TQorProgramForm() override;

    // The operations the commands call on any editor (true = success).
    virtual bool CanPasteItem() = 0;
    virtual bool PasteItemFromClipBoard() = 0;
    virtual bool CopyItemToClipBoard() = 0;
    virtual bool PrepareProgramData() = 0;
    virtual void ClearProgramData() = 0;
    virtual void ClearCurrentProgramDataPage() = 0;
    virtual void RefreshData() = 0;
    virtual bool SaveProgramToStream(TQoMemoryStream& stream) = 0;
    virtual bool LoadProgramFromStream(TQoMemoryStream& stream) = 0;
    virtual bool SaveServiceKeyListToStream(TQoMemoryStream& stream);
    virtual bool LoadServiceKeyListFromStream(TQoMemoryStream& stream);
    // The size of the stream SaveProgramToStream writes (the family byte and
    // the image), so that loading a program file can tell one written for
    // another revision. Here: from PProgramData; 0 (cannot tell) while empty.
    virtual std::size_t ProgramStreamSize() const;

    // Line codes as shown and as stored.
    static std::uint8_t LineCodeToByte(std::uint8_t shown);
    static std::uint8_t ByteToLineCode(std::uint8_t stored);

    // Packed dial numbers. TextToPhoneNumber refuses a text longer than 15
    // characters and leaves `number` untouched then.
    static QString PhoneNumberToText(const TQorPhoneNumber& number);
    static bool TextToPhoneNumber(const QString& text, TQorPhoneNumber& number);
    static QChar PhoneDigitToChar(std::uint8_t digit);
    static std::uint8_t CharToPhoneDigit(QChar ch);

    static constexpr int kMaxPhoneDigits = 15;

    std::vector<std::uint8_t> PProgramData;  // the model's program data block, owned here
    std::uint32_t DevID = 0;
    std::uint8_t DevRevision = 0;
    TQorDataClipBoard ClipBoard;

protected:
    // For CopyItemToClipBoard: replaces the clipboard with one item of `kind`.
    void StoreInClipBoard(std::uint8_t kind, const std::uint8_t* item, std::size_t size);
    // For CanPasteItem/PasteItemFromClipBoard: the clipboard holds an item of
    // `kind` of exactly `size` bytes.
    bool ClipBoardHolds(std::uint8_t kind, std::size_t size) const;
    void ClearClipBoard();
};

// Key codes as text: the decimal form (up to 7 characters, not beginning with
// "0", each character one byte) and the hexadecimal form (exactly 14
// hexadecimal digits beginning with "0").
bool IsDecimalKeyCode(const QString& text);
bool IsAllZeroText(const QString& text);

// Checks a key code typed by the user and tells him what is wrong with it.
bool CheckKeyCode(const QString& text);

// The same rules without a word to the user (capitals or small letters in the
// hexadecimal form). An empty text is a valid "no key".
bool IsValidKeyCodeText(const QString& text);

QString KeyToText(const TQoKey& key);

// Converts a key code text. A text that IsValidKeyCodeText refuses leaves
// `key` untouched and returns false, so a commit never stops half-way. An
// empty text gives seven zero bytes.
bool TextToKey(const QString& text, TQoKey& key);
