// The user settings store and the settings dialog.
#include "AppTestSupport.h"
#include "app/dialogs/uSettingsForm.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

// A default-constructed settings value. Every defaults-path test below compares against it, so
// these tests take the freshly constructed struct to be exactly what the store falls back to and
// writes out.
const TQorSettings kDefaults{};

// A settings file with the given INI text.
QString WriteIni(const QTemporaryDir& dir, const QString& name, const QByteArray& text) {
    // The file sits inside the temporary directory and goes away with it. The QFile closes when
    // the function returns, so the text is on disk before QSettings opens the returned path. A
    // failed open is only reported, and the path is still returned.
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

// Eight keys, each with a value in range. Every bad case below is built by replacing exactly one
// line of this text, so a failure points at the single key that changed. The address value is the
// number that ReadsAGoodKey expects to read as 0xC0A80101.
const QByteArray kGoodIni =
    "[General]\nChannelType=2\nComPort=3\nNetAddress=3232235777\nNetPort=6000\nKeyReaderPort=4\n"
    "UseKeyReader=1\nDrawEventLogGrid=0\nDrawColorEventLog=0\n";

// Replaces every occurrence in a copy. If `from` is not found, the copy comes back unchanged, so a
// case whose pattern does not match would still hold a good file.
QByteArray Replace(const QByteArray& ini, const QByteArray& from, const QByteArray& to) {
    QByteArray out = ini;
    out.replace(from, to);
    return out;
}

// Keeps the program-wide settings of one test to itself.
class SettingsScope {
public:
    // Copies the program-wide QorSettings on construction and writes the copy back on destruction.
    // Changes a test makes to the in-memory settings are undone even when an ASSERT leaves the
    // test early. The store on disk is not restored.
    SettingsScope() : FSaved(QorSettings) {}
    ~SettingsScope() { QorSettings = FSaved; }

private:
    TQorSettings FSaved;
};

}  // namespace

// A file whose eight keys are all valid is read value for value, with no fallback to defaults.
TEST(SettingsStore, ReadsAGoodKey) {
    QTemporaryDir dir;
    QSettings store(WriteIni(dir, "good.conf", kGoodIni), QSettings::IniFormat);
    TQorSettings s;
    LoadSettingsFrom(store, s);
    EXPECT_EQ(s.ChannelType, 2);
    EXPECT_EQ(s.ComPort, 3);
    EXPECT_EQ(s.NetAddress, 0xC0A80101u);
    EXPECT_EQ(s.NetPort, 6000);
    EXPECT_EQ(s.KeyReaderPort, 4);
    EXPECT_TRUE(s.UseKeyReader);
    EXPECT_FALSE(s.DrawEventLogGrid);
    EXPECT_FALSE(s.DrawColorEventLog);
}

// Each case spoils one key or gives no file at all. The load must then replace the whole struct
// with the defaults, not only the spoiled field. It must also rewrite the file so that a second
// read succeeds.
TEST(SettingsStore, BadKeysAreRewrittenWithDefaults) {
    struct Case {
        const char* what;
        QByteArray ini;  // empty: no file at all
    };
    const Case cases[] = {
        {"no key", QByteArray()},
        {"missing value", Replace(kGoodIni, "NetPort=6000\n", "")},
        {"text value", Replace(kGoodIni, "NetPort=6000", "NetPort=abc")},
        {"signed text", Replace(kGoodIni, "NetPort=6000", "NetPort=+6000")},
        {"byte array", Replace(kGoodIni, "NetPort=6000", "NetPort=@ByteArray(6000)")},
        {"list", Replace(kGoodIni, "NetPort=6000", "NetPort=60, 00")},
        {"port above 65535", Replace(kGoodIni, "NetPort=6000", "NetPort=70000")},
        {"COM number above 255", Replace(kGoodIni, "ComPort=3", "ComPort=259")},
        {"key reader port above 255", Replace(kGoodIni, "KeyReaderPort=4", "KeyReaderPort=256")},
        {"channel type above 255", Replace(kGoodIni, "ChannelType=2", "ChannelType=258")},
        {"negative", Replace(kGoodIni, "ComPort=3", "ComPort=-3")},
        {"address above 32 bits", Replace(kGoodIni, "NetAddress=3232235777", "NetAddress=4294967296")},
        {"boolean above 32 bits", Replace(kGoodIni, "UseKeyReader=1", "UseKeyReader=99999999999")},
        {"empty value", Replace(kGoodIni, "DrawEventLogGrid=0", "DrawEventLogGrid=")},
    };
    // Each case gets its own temporary directory, so no rewritten file carries over into the next
    // case.
    for (const Case& c : cases) {
        QTemporaryDir dir;
        // For the "no key" case the path names a file that is never created, so the store starts
        // out empty.
        const QString path = c.ini.isEmpty() ? dir.filePath("none.conf") : WriteIni(dir, "bad.conf", c.ini);
        {
            // The store lives in its own block so that its destructor writes the rewrite to disk
            // before the same path is opened again below.
            QSettings store(path, QSettings::IniFormat);
            TQorSettings s;
            // ComPort starts at a non-default value that none of the cases touch. The comparison
            // then proves the load overwrote unspoiled fields too, rather than returning the
            // struct as it came in.
            s.ComPort = 77;
            LoadSettingsFrom(store, s);
            EXPECT_EQ(s, kDefaults) << c.what;
        }
        // All eight defaults are on disk at once.
        QSettings reread(path, QSettings::IniFormat);
        TQorSettings again;
        // NetPort starts at 1, which is not the default, so ReadSettings must really read every
        // key. It returning true shows the rewritten file passes its checks. The count of 8 shows
        // the rewrite left no stray or extra key, for example after the "list" case.
        again.NetPort = 1;
        EXPECT_TRUE(ReadSettings(reread, again)) << c.what;
        EXPECT_EQ(again, kDefaults) << c.what;
        EXPECT_EQ(reread.allKeys().size(), 8) << c.what;
    }
}

// 4294967295 still fits in 32 bits, so it is read as a boolean and counts as true because it is
// non-zero. The 99999999999 case in the table above does not fit and sends the whole file to the
// defaults.
TEST(SettingsStore, BooleansAreAnyNonZeroValue) {
    QTemporaryDir dir;
    QSettings store(WriteIni(dir, "b.conf", Replace(kGoodIni, "UseKeyReader=1", "UseKeyReader=4294967295")),
                    QSettings::IniFormat);
    TQorSettings s;
    ASSERT_TRUE(ReadSettings(store, s));
    EXPECT_TRUE(s.UseKeyReader);
}

// Clears the real user-scope native store named by kSettingsOrganization and kSettingsApplication.
// LoadSettings and SaveSettings then work against an empty store. SettingsScope restores only the
// in-memory struct afterwards.
TEST(SettingsStore, ProgramSettingsSurviveARestart) {
    SettingsScope scope;
    QSettings(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization, kSettingsApplication).clear();
    // A non-default ComPort before the first load shows that LoadSettings replaces it with the
    // default when the store holds nothing.
    QorSettings.ComPort = 99;
    LoadSettings();  // first start: the defaults
    EXPECT_EQ(QorSettings, kDefaults);
    // 65535 and 255 are the top values the bad-key cases still accept; 70000, 259 and 256 are
    // rejected there. The round trip therefore checks the upper edges.
    QorSettings.NetPort = 65535;
    QorSettings.ComPort = 255;
    QorSettings.UseKeyReader = true;
    SaveSettings();
    // Reset to a fresh struct, so the expectations below can pass only through what LoadSettings
    // reads back.
    QorSettings = TQorSettings{};
    LoadSettings();
    EXPECT_EQ(QorSettings.NetPort, 65535);
    EXPECT_EQ(QorSettings.ComPort, 255);
    EXPECT_TRUE(QorSettings.UseKeyReader);
}

// ---------------------------------------------------------------- default master codes

TEST(SettingsStore, DefaultMasterCodesAreOptionalDigitTexts) {
    // The built-in codes are what each key falls back to when its stored text is absent or
    // rejected.
    const TQoMasterCodeDefaults builtIn = QoBuiltInMasterCodeDefaults();
    // Builds a key from a digit string by storing each character's code at its index and leaving
    // the rest zero. For example, "2468" gives '2','4','6','8',0,0,0, the same layout expected at
    // the end of LoadSettingsPutsTheDefaultMasterCodesInForce.
    const auto code = [](const char* digits) {
        TQoKey key{};
        for (std::size_t i = 0; digits[i] != '\0'; ++i) key[i] = static_cast<std::uint8_t>(digits[i]);
        return key;
    };
    struct Case {
        const char* what;
        QByteArray lines;
        TQoKey panel, hub;
    };
    // Up to seven decimal digits are accepted ("0" and the seven-digit 1357913). Eight digits, a
    // letter, a sign, an empty value or a long hexadecimal-looking text fall back to the built-in
    // code. Each key falls back on its own, as "panel only" keeps the built-in hub code.
    const Case cases[] = {
        {"none", "", builtIn.Panel, builtIn.Hub},
        {"both", "PanelDefaultMasterCode=2468\nHubDefaultMasterCode=1357913\n", code("2468"), code("1357913")},
        {"panel only", "PanelDefaultMasterCode=0\n", code("0"), builtIn.Hub},
        {"eight digits", "PanelDefaultMasterCode=12345678\n", builtIn.Panel, builtIn.Hub},
        {"not digits", "PanelDefaultMasterCode=12a\nHubDefaultMasterCode=-1\n", builtIn.Panel, builtIn.Hub},
        {"empty", "HubDefaultMasterCode=\n", builtIn.Panel, builtIn.Hub},
        {"hexadecimal form", "PanelDefaultMasterCode=0123456789ABCD\n", builtIn.Panel, builtIn.Hub},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        // The code lines are appended after the eight good keys, so only the code lines differ
        // between cases.
        QSettings store(WriteIni(dir, "codes.conf", kGoodIni + c.lines), QSettings::IniFormat);
        const TQoMasterCodeDefaults read = ReadMasterCodeDefaults(store);
        EXPECT_EQ(read.Panel, c.panel) << c.what;
        EXPECT_EQ(read.Hub, c.hub) << c.what;
    }
}

// NetPort=70000 forces the defaults rewrite. The reread then shows that the rewrite keeps the
// panel code text unchanged, with nine keys: the eight settings plus the code.
TEST(SettingsStore, DefaultMasterCodesSurviveTheDefaultsPath) {
    QTemporaryDir dir;
    const QString path = WriteIni(dir, "codes.conf",
                                  Replace(kGoodIni, "NetPort=6000", "NetPort=70000") + "PanelDefaultMasterCode=2468\n");
    {
        // Scoped so that the rewrite is written to disk before the reread below opens the file.
        QSettings store(path, QSettings::IniFormat);
        TQorSettings s;
        LoadSettingsFrom(store, s);
        EXPECT_EQ(s, kDefaults);
    }
    QSettings reread(path, QSettings::IniFormat);
    EXPECT_EQ(reread.value("PanelDefaultMasterCode").toString(), "2468");
    EXPECT_EQ(reread.allKeys().size(), 9);
}

// Only a panel code is written to the real store, and it is synced before LoadSettings opens its
// own QSettings on the same store. LoadSettings must then put that code in force through
// QoMasterCodeDefaults while the hub code stays built-in.
TEST(SettingsStore, LoadSettingsPutsTheDefaultMasterCodesInForce) {
    SettingsScope scope;
    {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization, kSettingsApplication);
        store.clear();
        store.setValue("PanelDefaultMasterCode", "2468");
        store.sync();
    }
    LoadSettings();
    // The stored text "2468" is in force as its character codes followed by zeros.
    EXPECT_EQ(QoMasterCodeDefaults().Panel, (TQoKey{'2', '4', '6', '8', 0, 0, 0}));
    EXPECT_EQ(QoMasterCodeDefaults().Hub, QoBuiltInMasterCodeDefaults().Hub);
    // Saving never writes a code.
    SaveSettings();
    {
        // After SaveSettings the hub key is still absent. Removing the panel key and loading again
        // shows that the in-force panel code returns to the built-in one instead of keeping the
        // value from the previous load.
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganization, kSettingsApplication);
        EXPECT_FALSE(store.contains("HubDefaultMasterCode"));
        store.remove("PanelDefaultMasterCode");
    }
    LoadSettings();
    EXPECT_EQ(QoMasterCodeDefaults().Panel, QoBuiltInMasterCodeDefaults().Panel);
}

// ---------------------------------------------------------------- port list

// Sets aside every QOR_COM<N> variable that other tests of this process bound
// to their simulators, and puts them back afterwards.
class ScopedNoComVariables {
public:
    // Takes one snapshot of the process environment. For each entry starting with QOR_COM, it
    // splits name from value at the first '=', saves the pair and unsets the variable.
    // ListComPorts then sees only what the test sets.
    ScopedNoComVariables() {
        for (const QString& entry : QProcessEnvironment::systemEnvironment().toStringList()) {
            if (!entry.startsWith("QOR_COM")) continue;
            const qsizetype eq = entry.indexOf('=');
            FSaved.append({entry.left(eq).toLocal8Bit(), entry.mid(eq + 1).toLocal8Bit()});
            qunsetenv(FSaved.back().first.constData());
        }
    }
    // Only the saved variables are put back. A variable the test sets itself stays set unless the
    // test removes it.
    ~ScopedNoComVariables() {
        for (const auto& [name, value] : FSaved) qputenv(name.constData(), value);
    }

private:
    QList<QPair<QByteArray, QByteArray>> FSaved;
};

// Serial ports come from the given directory: ttyS0 and ttyS4, which have a device entry, appear
// as COM1 and COM5. ttyUSB0 and ttyS1, which has only power, do not appear. QOR_COM9 with a value
// adds COM9. The out-of-range QOR_COM300 and the empty QOR_COM2 add nothing, and the list comes
// out in number order.
TEST(SettingsPortList, SerialDevicesAndComVariables) {
    ScopedNoComVariables noComVariables;
    QTemporaryDir dir;
    for (const char* path : {"ttyS0/device", "ttyS4/device", "ttyUSB0/device", "ttyS1/power"})
        ASSERT_TRUE(QDir(dir.path()).mkpath(path));
    qputenv("QOR_COM9", "/dev/pts/3");
    qputenv("QOR_COM300", "/dev/pts/4");  // no such COM number
    qputenv("QOR_COM2", "");              // set but empty: not a port
    const std::optional<QStringList> ports = ListComPorts(dir.path());
    // These two are unset right after the listing, because the destructor restores only the
    // variables it saved and would leave them set for later tests.
    qunsetenv("QOR_COM300");
    qunsetenv("QOR_COM2");
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(*ports, QStringList({"COM1", "COM5", "COM9"}));

    qunsetenv("QOR_COM9");
    // With no readable directory and no QOR_COM variable left, the result is nullopt rather than
    // an empty list. The dialog tests treat those two outcomes differently.
    EXPECT_FALSE(ListComPorts(dir.filePath("missing")).has_value());  // nothing readable, no variables
}

TEST(SettingsPortList, AddressText) {
    EXPECT_EQ(IPAddressToText(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(TextToIPAddress("192.168.0.1"), 0xC0A80001u);
    EXPECT_EQ(TextToIPAddress("10.1"), 0x0A010000u);
    EXPECT_EQ(TextToIPAddress(""), 0u);
}

// ---------------------------------------------------------------- the dialog

namespace {

class SettingsDialogTest : public ::testing::Test {
protected:
    // Replaces the form's static port-list source with a lambda that returns Ports, so each test
    // chooses the ports, or nullopt, before building a dialog. The lambda captures this, so
    // TearDown puts the saved source back before the fixture is destroyed.
    void SetUp() override {
        FSavedSource = TfrmSettingsForm::PortListSource;
        Ports = QStringList({"COM1", "COM3", "COM4"});
        TfrmSettingsForm::PortListSource = [this] { return Ports; };
    }
    void TearDown() override { TfrmSettingsForm::PortListSource = FSavedSource; }

    // Read when a dialog is constructed, so a test must set it before creating the dialog.
    std::optional<QStringList> Ports;
    // Restores QorSettings after each test. Boxes collects the message boxes the dialog raises,
    // each with text, caption and icon, so no box blocks the test.
    SettingsScope Scope;
    MessageRecorder Boxes;

private:
    std::function<std::optional<QStringList>()> FSavedSource;
};

// The combo box's item texts in display order.
QStringList Items(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

}  // namespace

TEST_F(SettingsDialogTest, ShowsTheSettingsInUse) {
    QorSettings = TQorSettings{};
    QorSettings.ComPort = 3;
    QorSettings.ChannelType = 2;
    QorSettings.NetAddress = 0x0A000002;
    QorSettings.NetPort = 6001;
    QorSettings.KeyReaderPort = 4;
    QorSettings.UseKeyReader = true;
    TfrmSettingsForm dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), " Настройки");
    EXPECT_EQ(Items(dlg.cbxPortList), QStringList({"COM1", "COM3", "COM4"}));
    EXPECT_EQ(Items(dlg.cbxKeyPortList), QStringList({"COM1", "COM3", "COM4"}));
    EXPECT_EQ(dlg.cbxPortList->currentText(), "COM3");
    // ChannelType 2 appears as index 1, and switching the combo to index 0 turns the pages to the
    // local sheet.
    EXPECT_EQ(dlg.cbxConnectionType->currentIndex(), 1);
    EXPECT_EQ(dlg.pgcConnectionType->currentWidget(), dlg.tsEthernetConnection);
    EXPECT_EQ(dlg.ebxIPAddress->text(), "10.0.0.2");
    EXPECT_EQ(dlg.ebxNetPort->text(), "6001");
    EXPECT_EQ(dlg.nNetPort, 6001);
    EXPECT_EQ(dlg.cbxKeyPortList->currentText(), "COM4");
    EXPECT_TRUE(dlg.chkUseKeyManager->isChecked());
    EXPECT_TRUE(dlg.cbxKeyPortList->isEnabled());
    dlg.cbxConnectionType->setCurrentIndex(0);
    EXPECT_EQ(dlg.pgcConnectionType->currentWidget(), dlg.tsLocalConnection);
}

// COM7 and COM9 are not in the list, so both boxes fall back to the first item. The reader is
// shown unticked and disabled even though UseKeyReader is stored as true.
TEST_F(SettingsDialogTest, UnknownStoredPortsSelectTheFirst) {
    QorSettings.ComPort = 7;
    QorSettings.KeyReaderPort = 9;
    QorSettings.UseKeyReader = true;
    TfrmSettingsForm dlg(nullptr);
    EXPECT_EQ(dlg.cbxPortList->currentText(), "COM1");
    EXPECT_EQ(dlg.cbxKeyPortList->currentText(), "COM1");
    EXPECT_FALSE(dlg.chkUseKeyManager->isChecked());
    EXPECT_FALSE(dlg.cbxKeyPortList->isEnabled());
}

TEST_F(SettingsDialogTest, OkStoresTheChoices) {
    QorSettings = TQorSettings{};
    TfrmSettingsForm dlg(nullptr);
    std::uint8_t readerPort = 0xFF;
    TfrmSettingsForm::OnKeyReaderPort = [&readerPort](std::uint8_t port) { readerPort = port; };
    dlg.cbxPortList->setCurrentIndex(2);
    dlg.cbxConnectionType->setCurrentIndex(1);
    dlg.ebxIPAddress->setText("192.168.1.20");
    // Sets the number the dialog stores directly, without going through the field's text check.
    dlg.nNetPort = 7000;
    // The default settings start with the reader unticked, so one click ticks it and enables the
    // key port list.
    dlg.chkUseKeyManager->click();
    dlg.cbxKeyPortList->setCurrentIndex(1);
    dlg.btOKClick();
    TfrmSettingsForm::OnKeyReaderPort = nullptr;
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(QorSettings.ComPort, 4);
    EXPECT_EQ(QorSettings.ChannelType, 2);
    EXPECT_EQ(QorSettings.NetAddress, 0xC0A80114u);
    EXPECT_EQ(QorSettings.NetPort, 7000);
    EXPECT_EQ(QorSettings.KeyReaderPort, 3);
    EXPECT_TRUE(QorSettings.UseKeyReader);
    EXPECT_EQ(readerPort, 3);
    EXPECT_TRUE(Boxes.Messages.empty());
}

// Unticking turns UseKeyReader off but keeps stored port 3. A new dialog then shows COM3 in a
// disabled list with the box unticked.
TEST_F(SettingsDialogTest, UntickedReaderKeepsItsPort) {
    QorSettings.KeyReaderPort = 3;
    QorSettings.UseKeyReader = true;
    {
        TfrmSettingsForm dlg(nullptr);
        ASSERT_TRUE(dlg.chkUseKeyManager->isChecked());
        dlg.chkUseKeyManager->click();
        EXPECT_FALSE(dlg.cbxKeyPortList->isEnabled());
        dlg.btOKClick();
    }
    EXPECT_FALSE(QorSettings.UseKeyReader);
    EXPECT_EQ(QorSettings.KeyReaderPort, 3);
    TfrmSettingsForm again(nullptr);
    EXPECT_EQ(again.cbxKeyPortList->currentText(), "COM3");
    EXPECT_FALSE(again.chkUseKeyManager->isChecked());
    EXPECT_FALSE(again.cbxKeyPortList->isEnabled());
}

// With no ports, both boxes hold only a placeholder, and OK and the reader box are disabled.
// Calling btOKClick directly still finds no COM entry, so the dialog is not accepted and nothing
// is stored.
TEST_F(SettingsDialogTest, NoSerialPorts) {
    Ports = QStringList();
    QorSettings.UseKeyReader = true;
    QorSettings.KeyReaderPort = 2;
    TfrmSettingsForm dlg(nullptr);
    EXPECT_EQ(Items(dlg.cbxPortList), QStringList({"-----"}));
    EXPECT_EQ(Items(dlg.cbxKeyPortList), QStringList({"-----"}));
    EXPECT_FALSE(dlg.btOK->isEnabled());
    EXPECT_FALSE(dlg.chkUseKeyManager->isEnabled());
    EXPECT_FALSE(dlg.chkUseKeyManager->isChecked());
    const TQorSettings before = QorSettings;
    dlg.btOKClick();  // nothing to store: no "COM"
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(QorSettings, before);
}

// An unreadable list leaves both boxes empty, yet OK stays enabled, unlike the empty-list case.
// Pressing it still neither accepts the dialog nor changes the settings.
TEST_F(SettingsDialogTest, UnreadablePortListLeavesOkWithoutEffect) {
    Ports = std::nullopt;
    TfrmSettingsForm dlg(nullptr);
    EXPECT_EQ(dlg.cbxPortList->count(), 0);
    EXPECT_EQ(dlg.cbxKeyPortList->count(), 0);
    EXPECT_TRUE(dlg.btOK->isEnabled());
    const TQorSettings before = QorSettings;
    dlg.btOKClick();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(QorSettings, before);
}

// Control changes reach the settings only through OK. Cancel rejects the dialog and leaves
// QorSettings as it was.
TEST_F(SettingsDialogTest, CancelChangesNothing) {
    const TQorSettings before = QorSettings;
    TfrmSettingsForm dlg(nullptr);
    dlg.cbxPortList->setCurrentIndex(2);
    dlg.cbxConnectionType->setCurrentIndex(1);
    dlg.btCancel->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(QorSettings, before);
}

// Typing drops non-digits ("1x2" becomes 12) and stops at five characters ("700001" becomes
// 70000). On leaving the field, zero, empty or over-65535 input raises one critical box with the
// range text, and the previous 5000 is kept. An emptied field shows "0" afterwards.
TEST_F(SettingsDialogTest, PortFieldRules) {
    struct Case {
        QString typed;    // keys typed into an emptied field
        QString shown;    // the field after leaving it
        QString message;  // on leaving the field; empty: none
        int port;         // nNetPort afterwards
    };
    const QString bad = "Ошибка ввода данных. Обнаружены недопустимые символы.";
    const QString range = "Ошибка ввода данных. Превышен диапазон допустимых значений (1..65535)";
    const Case cases[] = {
        {"70000", "70000", range, 5000}, {"700001", "70000", range, 5000},
        {"8080", "8080", "", 8080},      {"65535", "65535", "", 65535},
        {"1x2", "12", "", 12},           {"", "0", range, 5000},
        {"0", "0", range, 5000},
    };
    // ChannelType 2 puts the Ethernet sheet with the port field on screen, so the field is visible
    // for typing. 5000 is the value kept after rejected input.
    QorSettings.ChannelType = 2;
    QorSettings.NetPort = 5000;
    for (const Case& c : cases) {
        // A fresh recorder and dialog for each case, so message counts and field state do not
        // carry over.
        MessageRecorder boxes;
        TfrmSettingsForm dlg(nullptr);
        dlg.show();
        ASSERT_TRUE(dlg.ebxNetPort->isVisible());
        dlg.ebxNetPort->clear();
        QTest::keyClicks(dlg.ebxNetPort, c.typed);
        // Calls the exit handler directly instead of moving focus. The focus path is covered by
        // LeavingThePortFieldChecksIt.
        dlg.ebxNetPortExit();
        EXPECT_EQ(dlg.ebxNetPort->text(), c.shown) << c.typed.toStdString();
        EXPECT_EQ(dlg.nNetPort, c.port) << c.typed.toStdString();
        if (c.message.isEmpty()) {
            EXPECT_TRUE(boxes.Messages.empty()) << c.typed.toStdString();
        } else {
            ASSERT_EQ(boxes.Messages.size(), 1u) << c.typed.toStdString();
            EXPECT_EQ(boxes.Messages[0].Text, c.message);
            EXPECT_EQ(boxes.Messages[0].Caption, "Ошибка");
            EXPECT_EQ(boxes.Messages[0].Icon, QMessageBox::Critical);
        }
    }
    // Text that got in by other means than typing.
    MessageRecorder boxes;
    TfrmSettingsForm dlg(nullptr);
    dlg.show();
    // setText bypasses the typing filter, so the exit handler's own check catches the letter,
    // shows the invalid-characters message and keeps 5000.
    dlg.ebxNetPort->setText("12a");
    dlg.ebxNetPortExit();
    ASSERT_EQ(boxes.Messages.size(), 1u);
    EXPECT_EQ(boxes.Messages[0].Text, bad);
    EXPECT_EQ(dlg.nNetPort, 5000);
}

// Moves real focus away from the field. The check must run, show one box, keep 5000 and return
// focus to the port field. The test is skipped where the window cannot be activated, since focus
// changes need an active window.
TEST_F(SettingsDialogTest, LeavingThePortFieldChecksIt) {
    QorSettings.ChannelType = 2;
    QorSettings.NetPort = 5000;
    TfrmSettingsForm dlg(nullptr);
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    if (!QTest::qWaitForWindowActive(&dlg)) GTEST_SKIP() << "no window activation on this platform";
    dlg.ebxNetPort->setFocus();
    dlg.ebxNetPort->clear();
    QTest::keyClicks(dlg.ebxNetPort, "70000");
    dlg.ebxIPAddress->setFocus();
    ASSERT_EQ(Boxes.Messages.size(), 1u);
    EXPECT_EQ(dlg.nNetPort, 5000);
    EXPECT_TRUE(dlg.ebxNetPort->hasFocus());
}
