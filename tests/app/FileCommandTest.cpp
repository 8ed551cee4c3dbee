// Program and service-key list files through the main window's commands:
// the dialogs, saving and loading byte for byte with the Pelna editor and
// with any editor of the base, damaged and foreign files, a save that fails
// half-way, the file mode.
#include "DeviceRig.h"
#include "editors/pelna/PelnaEditorSupport.h"

#include "app/editors/pelna/uPelnaProgramForm.h"
#include "app/editors/hub/uQHubProgramForm.h"
#include "app/editors/vistor/uVistorProgramForm.h"
#include "app/editors/uQorProgramForm.h"
#include "core/QoMemoryMap.h"
#include "tests/appmodel/DataFileCases.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

namespace {

using namespace datafile;

// The four sentences a failed file command shows. ExpectOneError expects each in the box with a
// final "." and, bare, in the status bar while the box is up.
const QString kSaveProgramError = "Ошибка в процессе сохранения программы прибора";
const QString kLoadProgramError = "Ошибка в процессе загрузки программы прибора";
const QString kSaveKeysError = "Ошибка в процессе сохранения списка служебных ключей";
const QString kLoadKeysError = "Ошибка в процессе загрузки списка служебных ключей";

// An editor of the base alone, as the hub editor is: a family, a block of
// program data and no service-key list.
class PlainEditor : public TQorProgramForm {
public:
    // The editor's data is the byte block it is given. Its family is taken from the top byte of
    // `id` (see Family), so no real editor is needed to exercise the main window's file commands.
    PlainEditor(std::uint32_t id, Bytes data) : TQorProgramForm(nullptr, id, 3) { PProgramData = std::move(data); }
    bool CanPasteItem() override { return false; }
    bool PasteItemFromClipBoard() override { return false; }
    bool CopyItemToClipBoard() override { return false; }
    // Returns Prepares, so a test can make the editor refuse its entries; the saves then stop
    // before any dialog.
    bool PrepareProgramData() override { return Prepares; }
    void ClearProgramData() override {}
    void ClearCurrentProgramDataPage() override {}
    void RefreshData() override {}
    // Writes the family byte and then the data, and rewinds to 0 so the caller reads from the
    // start. For id 0x40001234 with 256 data bytes the stream is 257 bytes: 0x40 followed by the
    // data, the same as WithFamily(0x40, data).
    bool SaveProgramToStream(TQoMemoryStream& stream) override {
        stream.Clear();
        stream.WriteU8(Family());
        stream.WriteBuffer(PProgramData.data(), PProgramData.size());
        stream.SetPosition(0);
        return true;
    }
    bool LoadProgramFromStream(TQoMemoryStream& stream) override {
        // Notes the status bar text at the moment of loading, so a test can check which message
        // the command shows while the load runs.
        LoadStatus = frmMainForm->sbStatusBar->PanelText(0);
        // An empty stream, or one whose first byte is not this editor's family, is refused, and
        // the current data stays.
        if (stream.Size() == 0 || stream.ReadU8() != Family()) return false;
        // The editor keeps its own size: a zero-filled buffer as long as the current data takes at
        // most that many bytes from the stream. A shorter body leaves zeros at the end; a longer
        // one is cut.
        Bytes data(PProgramData.size(), 0);
        stream.ReadBuffer(data.data(), std::min<std::size_t>(data.size(), stream.Remaining()));
        PProgramData = std::move(data);
        return true;
    }
    // The top byte of the device ID: 0x40001234 >> 24 gives 0x40.
    std::uint8_t Family() const { return static_cast<std::uint8_t>(DevID >> 24); }

    bool Prepares = true;
    QString LoadStatus;
};

// What the dialog runner saw of each file dialog, so tests can check the title, filter, suffix,
// mode and parent without showing a window.
struct DialogSeen {
    QString Title;
    QStringList Filters;
    QString Suffix;
    QFileDialog::AcceptMode Mode = QFileDialog::AcceptOpen;
    // True unless the dialog had DontConfirmOverwrite set.
    bool ConfirmsOverwrite = false;
    QWidget* Parent = nullptr;
};

Bytes WithFamily(std::uint8_t family, std::span<const std::uint8_t> image) {
    // The whole buffer starts filled with `family`, and the copy then overwrites bytes 1 onward,
    // so only byte 0 keeps it. A 1024-byte image gives 1025 bytes.
    Bytes body(1 + image.size(), family);
    std::copy(image.begin(), image.end(), body.begin() + 1);
    return body;
}

class FileCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test writes its files into this temporary directory, so it must exist before
        // anything runs.
        ASSERT_TRUE(Dir.isValid());
        Main = std::make_unique<TfrmMainForm>();
        Main->resize(1100, 760);
        // Replaces the real file dialog: the runner records the dialog's settings, then accepts
        // with Choice selected or rejects. No window is shown.
        SetFileDialogRunner([this](QFileDialog& dialog) {
            Dialogs.push_back({dialog.windowTitle(), dialog.nameFilters(), dialog.defaultSuffix(), dialog.acceptMode(),
                               !dialog.testOption(QFileDialog::DontConfirmOverwrite), dialog.parentWidget()});
            // An empty Choice stands for the user cancelling the dialog.
            if (Choice.isEmpty()) return static_cast<int>(QDialog::Rejected);
            dialog.selectFile(Choice);
            return static_cast<int>(QDialog::Accepted);
        });
    }

    void TearDown() override {
        // The runner is removed first, so a later test gets the real dialog unless it installs its
        // own.
        SetFileDialogRunner(nullptr);
        CloseChildForm();
        // Deferred deletions of the closed child are carried out while the main window still
        // exists, and only then is the window destroyed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Main.reset();
        QCoreApplication::processEvents();
    }

    // Docks a Pelna editor over an image of pattern `seed`.
    TfrmPelnaProgramForm* DockPelna(std::uint32_t id, std::uint8_t revision, unsigned seed) {
        // A byte pattern as long as the image plus one, with byte 0 overwritten by the Pelna
        // family byte, is the stream DockProgramEditor reads. qobject_cast yields null if some
        // other kind of form was docked, which the callers assert against.
        Bytes bytes = Pattern(1 + PelnaImageSize(revision, DeviceVariantOfID(id)), seed);
        bytes[0] = kPelnaFamilyByte;
        TQoMemoryStream stream(std::move(bytes));
        return qobject_cast<TfrmPelnaProgramForm*>(DockProgramEditor(id, revision, stream));
    }

    PlainEditor* DockPlain(std::uint32_t id, Bytes data) {
        auto* editor = new PlainEditor(id, std::move(data));
        DockChildForm(editor);
        return editor;
    }

    static Bytes Image() {
        // Reads whichever form is docked now; any child that is not a Pelna editor gives an empty
        // result.
        const auto* pelna = qobject_cast<TfrmPelnaProgramForm*>(CurrentChildForm.data());
        if (pelna == nullptr) return {};
        return Bytes(pelna->ProgramData().Bytes().begin(), pelna->ProgramData().Bytes().end());
    }

    // Runs a command as the main window's actions do.
    void Run(void (*command)()) { Main->RunCommand(command); }

    QString Path(const QString& name) const { return Dir.filePath(name); }
    // Hidden and system entries are listed too, so a leftover temporary file from a save would
    // still show up.
    QStringList Files() const { return QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
    QString Status() const { return Main->sbStatusBar->PanelText(0); }

    static Bytes ReadAll(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        const QByteArray data = file.readAll();
        return Bytes(data.begin(), data.end());
    }
    static void WriteAll(const QString& path, const Bytes& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }
    static unsigned Mode(const QString& path) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
        // Keeps the permission bits alone, so 0600 can be compared directly; a path that cannot be
        // stat'ed gives 0.
        return st.st_mode & 07777;
    }

    // The one error box a failed command shows: its sentence with "." and
    // the same sentence in the status bar meanwhile; the status is clear after.
    void ExpectOneError(const BoxRecorder& boxes, const QString& sentence, const std::string& what = {}) {
        // Asserted first, so reading Boxes[0] below is valid.
        ASSERT_EQ(boxes.Boxes.size(), 1u) << what << ": " << boxes.Texts().join('|').toStdString();
        EXPECT_EQ(boxes.Boxes[0].Text, sentence + ".") << what;
        EXPECT_EQ(boxes.Boxes[0].Caption, "Ошибка") << what;
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical) << what;
        EXPECT_EQ(boxes.Boxes[0].Status, sentence) << what;
        EXPECT_EQ(Status(), "") << what;
    }

    QTemporaryDir Dir;
    std::unique_ptr<TfrmMainForm> Main;
    QString Choice;  // the file the user chooses; none: he cancels
    std::vector<DialogSeen> Dialogs;
};

// Each of the four commands opens exactly one dialog. Because Choice is empty every dialog is
// cancelled, and nothing may change: no box, no status, the same image, no file.
TEST_F(FileCommandTest, EachCommandShowsItsDialogAndACancelChangesNothing) {
    struct Case {
        void (*Command)();
        QString Title, Filter, Suffix;
        bool Save;
    };
    const QString programs = "Файлы программы приборов Qor(*.qor)";
    const QString keys = "Списки служебных ключей (*.qok)";
    const Case cases[] = {
        {CmdSaveProgramToFile, "Сохранить программу прибора", programs, "qor", true},
        {CmdLoadProgramFromFile, "Загрузить программу прибора", programs, "qor", false},
        {CmdSaveServiceKeyListToFile, "Сохранить список служебных ключей", keys, "qok", true},
        {CmdLoadServiceKeyListFromFile, "Загрузить список служебных ключей", keys, "qok", false},
    };
    ASSERT_NE(DockPelna(kPelna6Loops, 6, 1), nullptr);
    ASSERT_TRUE(PrepareActiveProgramData());  // as the saves do before their dialog
    const Bytes before = Image();
    BoxRecorder boxes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title.toStdString());
        Dialogs.clear();
        Run(c.Command);
        ASSERT_EQ(Dialogs.size(), 1u);
        const DialogSeen& d = Dialogs[0];
        EXPECT_EQ(d.Title, c.Title);
        EXPECT_EQ(d.Filters, QStringList{c.Filter});
        EXPECT_EQ(d.Suffix, c.Suffix);
        EXPECT_EQ(d.Mode, QFileDialog::AcceptSave);  // the save dialog, for loading too
        // Only the two saves ask before replacing a file.
        EXPECT_EQ(d.ConfirmsOverwrite, c.Save);
        // Every dialog is parented to the main window.
        EXPECT_EQ(d.Parent, Main.get());
    }
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(Image(), before);
    EXPECT_TRUE(Files().isEmpty());
}

TEST_F(FileCommandTest, ProgramRoundTripsByteForByteThroughTheActions) {
    struct Case {
        std::uint32_t ID;
        std::uint8_t Revision;
    };
    // The three image sizes: 1008, 1024 and 50176 bytes.
    for (const Case c : {Case{kPelna6Loops, 5}, Case{kPelna4Loops, 6}, Case{kPelna6Loops, 7}}) {
        SCOPED_TRACE("revision " + std::to_string(c.Revision));
        FakeDevice device(c.ID);
        CurrentDevice current(&device);
        BoxRecorder boxes;
        ASSERT_NE(DockPelna(c.ID, c.Revision, 1), nullptr);
        const QString name = QStringLiteral("program%1").arg(c.Revision);
        // Triggering the action directly goes through the same path as the menu.
        Choice = Path(name);  // no extension: ".qor" is added
        Main->aSaveProgramToFile->trigger();
        const Bytes saved = Image();
        const Bytes file = ReadAll(Path(name + ".qor"));
        // n counts the family byte plus the image. The file is 22 bytes plus n plus one more when
        // n is odd. For revision 5: n = 1009, so 22 + 1009 + 1 = 1032; for 1024 bytes: 1048; for
        // 50176: 50200.
        const std::size_t n = 1 + saved.size();
        ASSERT_EQ(file.size(), 22 + n + n % 2);
        EXPECT_EQ(file, MakeFile(kProgramFileMagic, WithFamily(kPelnaFamilyByte, saved)));
        // The saved file is readable and writable by its owner only.
        EXPECT_EQ(Mode(Path(name + ".qor")), 0600u);

        // Another program in the editor; the file brings the first back.
        ASSERT_NE(DockPelna(c.ID, c.Revision, 2), nullptr);
        // Seed 2 must give a different image, or the load below would prove nothing.
        ASSERT_NE(Image(), saved);
        // The load gets the full name with ".qor", unlike the save above.
        Choice = Path(name + ".qor");
        Main->aLoadProgramFromFile->trigger();
        EXPECT_EQ(Image(), saved);
        EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
        EXPECT_EQ(Status(), "");
    }
}

TEST_F(FileCommandTest, VistorProgramAndServiceKeysRoundTrip) {
    const std::uint32_t id = 0x18001234;
    // Docks a Vistor editor over a patterned image of `revision`, built the same way DockPelna
    // builds a Pelna image.
    const auto dock = [id](std::uint8_t revision, unsigned seed) {
        Bytes bytes = Pattern(1 + VistorImageSize(revision), seed);
        bytes[0] = kVistorFamilyByte;
        TQoMemoryStream stream(std::move(bytes));
        return qobject_cast<TfrmVistorProgramForm*>(DockProgramEditor(id, revision, stream));
    };
    const auto image = [] {
        const auto* vistor = qobject_cast<TfrmVistorProgramForm*>(CurrentChildForm.data());
        return vistor == nullptr ? Bytes{}
                                 : Bytes(vistor->ProgramData().Bytes().begin(), vistor->ProgramData().Bytes().end());
    };
    // The editor's current service-key list, read through the base class's stream call.
    const auto keyList = [] {
        TQoMemoryStream list;
        EXPECT_TRUE(qobject_cast<TQorProgramForm*>(CurrentChildForm.data())->SaveServiceKeyListToStream(list));
        return list.Bytes();
    };
    BoxRecorder boxes;
    ASSERT_NE(dock(6, 21), nullptr);
    Choice = Path("vistor");
    Run(CmdSaveProgramToFile);
    // A name with a space still gets ".qok" added.
    Choice = Path("vistor keys");
    Run(CmdSaveServiceKeyListToFile);
    const Bytes saved = image();
    const Bytes keys = keyList();
    // The Vistor list is 240 bytes, the same length as the Pelna list sliced out below.
    ASSERT_EQ(keys.size(), 240u);
    EXPECT_EQ(ReadAll(Path("vistor.qor")), MakeFile(kProgramFileMagic, WithFamily(kVistorFamilyByte, saved)));
    EXPECT_EQ(ReadAll(Path("vistor keys.qok")), MakeFile(kServiceKeyListFileMagic, keys));

    // A fresh editor with a different pattern. The key list is loaded before the program so that
    // each load is checked on its own.
    ASSERT_NE(dock(6, 22), nullptr);
    Choice = Path("vistor keys.qok");
    Run(CmdLoadServiceKeyListFromFile);
    EXPECT_EQ(keyList(), keys);
    Choice = Path("vistor.qor");
    Run(CmdLoadProgramFromFile);
    EXPECT_EQ(image(), saved);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();

    // Into the editor of an older revision: asked about first.
    ASSERT_NE(dock(3, 23), nullptr);
    const Bytes older = image();
    MessageRecorder no(QMessageBox::No);
    Run(CmdLoadProgramFromFile);
    ASSERT_EQ(no.Messages.size(), 1u);
    EXPECT_EQ(no.Messages[0].Caption, "Подтверждение");
    EXPECT_EQ(image(), older);
}

TEST_F(FileCommandTest, HubProgramRoundTrips) {
    const std::uint32_t id = 0x40001234;
    const auto dock = [id](unsigned seed) {
        Bytes bytes = Pattern(1 + THubProgramData::kImageSize, seed);
        bytes[0] = kFamilyHub;
        TQoMemoryStream stream(std::move(bytes));
        return qobject_cast<TfrmQHubProgramForm*>(DockProgramEditor(id, 3, stream));
    };
    const auto image = [] {
        const auto* hub = qobject_cast<TfrmQHubProgramForm*>(CurrentChildForm.data());
        return hub == nullptr ? Bytes{} : Bytes(hub->ProgramData().Bytes().begin(), hub->ProgramData().Bytes().end());
    };
    BoxRecorder boxes;
    ASSERT_NE(dock(31), nullptr);
    // The stream size the editor reports for a hub program: one family byte plus the image docked
    // above.
    EXPECT_EQ(qobject_cast<TQorProgramForm*>(CurrentChildForm.data())->ProgramStreamSize(), 257u);
    Choice = Path("hub");
    Run(CmdSaveProgramToFile);
    const Bytes saved = image();
    EXPECT_EQ(ReadAll(Path("hub.qor")), MakeFile(kProgramFileMagic, WithFamily(kFamilyHub, saved)));

    ASSERT_NE(dock(32), nullptr);
    ASSERT_NE(image(), saved);
    Choice = Path("hub.qor");
    Run(CmdLoadProgramFromFile);
    EXPECT_EQ(image(), saved);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();

    // A hub program of another size is asked about first.
    WriteAll(Path("short hub.qor"), MakeFile(kProgramFileMagic, WithFamily(kFamilyHub, Pattern(100))));
    Choice = Path("short hub.qor");
    MessageRecorder no(QMessageBox::No);
    Run(CmdLoadProgramFromFile);
    ASSERT_EQ(no.Messages.size(), 1u);
    EXPECT_EQ(no.Messages[0].Caption, "Подтверждение");
    EXPECT_EQ(image(), saved);
}

TEST_F(FileCommandTest, ServiceKeyListRoundTripsAndLeavesTheRestOfTheProgram) {
    FakeDevice device(kPelna6Loops);
    CurrentDevice current(&device);
    BoxRecorder boxes;
    ASSERT_NE(DockPelna(kPelna6Loops, 6, 3), nullptr);
    const Bytes first = Image();
    Choice = Path("keys");
    Main->aSaveServiceKeyListToFile->trigger();
    // Bytes 256 up to 496 of the revision-6 Pelna image, 240 bytes, are what the key-list file
    // holds.
    const Bytes list(first.begin() + 256, first.begin() + 496);
    EXPECT_EQ(ReadAll(Path("keys.qok")), MakeFile(kServiceKeyListFileMagic, list));
    EXPECT_EQ(Mode(Path("keys.qok")), 0600u);

    ASSERT_NE(DockPelna(kPelna6Loops, 6, 4), nullptr);
    ASSERT_TRUE(PrepareActiveProgramData());  // the load keeps the page shown
    Bytes expected = Image();
    // The expected result is the second image with only those 240 bytes replaced by the saved
    // list; everything else must stay.
    std::copy(list.begin(), list.end(), expected.begin() + 256);
    Choice = Path("keys.qok");
    Main->aLoadServiceKeyListFromFile->trigger();
    EXPECT_EQ(Image(), expected);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(Status(), "");
}

TEST_F(FileCommandTest, DamagedAndForeignFilesFailAndLeaveTheEditorAlone) {
    ASSERT_NE(DockPelna(kPelna6Loops, 5, 5), nullptr);
    const Bytes image = Image();
    const Bytes program = WithFamily(kPelnaFamilyByte, image);
    const Bytes keys(image.begin() + 256, image.begin() + 496);
    // Length of the whole program file, used to choose which bytes to damage.
    const std::size_t size = MakeFile(kProgramFileMagic, program).size();

    struct Kind {
        void (*Load)();
        QString Error;
        std::vector<Damaged> Files;
    };
    std::vector<Kind> kinds;
    // Every byte of the service-key list file; the length, the first and the
    // last bytes of the program file (the container's own test takes them all).
    std::vector<Damaged> programFiles = DamagedFiles(kProgramFileMagic, kServiceKeyListFileMagic, program, {0xFF},
                                                     {0, 1, 15, 16, 17, 19, 20, 21, size / 2, size - 2, size - 1});
    // Drops every "byte N" case lying inside the body, keeping only damaged bytes at positions
    // 0–24 and in the last four. With a 1032-byte file, "byte 516" is dropped and "byte 1029" is
    // kept; names that don't parse as "byte N" always stay.
    std::erase_if(programFiles, [size](const Damaged& d) {
        std::size_t at = 0;
        if (std::sscanf(d.Name.c_str(), "byte %zu", &at) != 1) return false;
        return at > 24 && at < size - 4;
    });
    kinds.push_back({CmdLoadProgramFromFile, kLoadProgramError, programFiles});
    // Another model's program, and a file that is not there.
    kinds.back().Files.push_back({"a Vistor program", MakeFile(kProgramFileMagic, WithFamily(0x18, Pattern(3424)))});
    kinds.back().Files.push_back({"a hub program", MakeFile(kProgramFileMagic, WithFamily(0x40, Pattern(256)))});
    // Marker case: the loop writes nothing for it, so the chosen path does not exist.
    kinds.back().Files.push_back({"no file", {}});
    const std::size_t keysSize = MakeFile(kServiceKeyListFileMagic, keys).size();
    kinds.push_back({CmdLoadServiceKeyListFromFile, kLoadKeysError,
                     DamagedFiles(kServiceKeyListFileMagic, kProgramFileMagic, keys, {0xFF},
                                  {0, 15, 16, 20, 21, keysSize / 2, keysSize - 2, keysSize - 1})});

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.Error.toStdString());
        for (const Damaged& d : kind.Files) {
            const QString path = Path("damaged");
            // Removing the previous case's file makes "no file" truly missing and keeps each case
            // independent.
            QFile::remove(path);
            if (d.Name != "no file") WriteAll(path, d.File);
            Choice = path;
            BoxRecorder boxes;
            Run(kind.Load);
            ExpectOneError(boxes, kind.Error, d.Name);
            ASSERT_EQ(Image(), image) << d.Name;
            // Stops at the first failing case instead of repeating the same failure for every
            // remaining file.
            if (testing::Test::HasFailure()) return;
        }
    }
}

TEST_F(FileCommandTest, AProgramOfAnotherRevisionIsLoadedOnlyWhenTheInstallerAgrees) {
    // Saves a revision-5 program and then docks a revision-6 editor of another size, so loading it
    // needs the installer's consent.
    ASSERT_NE(DockPelna(kPelna6Loops, 5, 6), nullptr);  // 1008 bytes
    const Bytes older = Image();
    WriteAll(Path("older.qor"), MakeFile(kProgramFileMagic, WithFamily(kPelnaFamilyByte, older)));
    ASSERT_NE(DockPelna(kPelna4Loops, 6, 7), nullptr);  // 1024 bytes
    const Bytes before = Image();
    Choice = Path("older.qor");

    // No comes first, so that round sees the untouched image; the Yes round then loads.
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        MessageRecorder boxes(answer);
        Run(CmdLoadProgramFromFile);
        ASSERT_EQ(boxes.Messages.size(), 1u) << boxes.Texts().join('|').toStdString();
        const TQorMessage& question = boxes.Messages[0];
        EXPECT_EQ(question.Caption, "Подтверждение");
        EXPECT_EQ(question.Buttons, QMessageBox::Yes | QMessageBox::No);
        // The question names both sizes.
        EXPECT_TRUE(question.Text.contains("1008")) << question.Text.toStdString();
        EXPECT_TRUE(question.Text.contains("1024")) << question.Text.toStdString();
        EXPECT_EQ(Status(), "");
        if (answer == QMessageBox::No) {
            EXPECT_EQ(Image(), before);
        }
    }
    // Loading the 1008 bytes into the 1024-byte editor fills the front and leaves the last 16
    // bytes zero.
    Bytes expected(1024, 0);
    std::copy(older.begin(), older.end(), expected.begin());
    EXPECT_EQ(Image(), expected);
}

TEST_F(FileCommandTest, AFailedSaveLeavesTheOldFileAsItWas) {
    ASSERT_NE(DockPelna(kPelna6Loops, 6, 8), nullptr);
    // An existing file with different contents, which a failed save must leave byte for byte.
    const Bytes old = MakeFile(kProgramFileMagic, WithFamily(kPelnaFamilyByte, Pattern(1024, 99)));
    const QString path = Path("keep.qor");
    WriteAll(path, old);
    // Sets the mode to 0644, so the 0600 seen after the successful save at the end comes from the
    // save itself.
    ASSERT_TRUE(QFile::setPermissions(
        path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    Choice = path;
    {
        // The disk takes 100 bytes of the new file, then no more.
        struct FileSizeLimit {
            rlimit Old{};
            void (*OldHandler)(int) = nullptr;
            FileSizeLimit() {
                getrlimit(RLIMIT_FSIZE, &Old);
                // SIGXFSZ would end the process once the limit is passed; ignoring it turns the
                // oversized write into an error the save has to handle.
                OldHandler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit limit = Old;
                // Only the soft limit is lowered; the destructor restores both the limit and the
                // signal handler even if an assertion returns early.
                limit.rlim_cur = 100;
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            ~FileSizeLimit() {
                setrlimit(RLIMIT_FSIZE, &Old);
                std::signal(SIGXFSZ, OldHandler);
            }
        } limit;
        BoxRecorder boxes;
        Run(CmdSaveProgramToFile);
        ExpectOneError(boxes, kSaveProgramError);
    }
    // The failed save left the old file's bytes unchanged.
    EXPECT_EQ(ReadAll(path), old);
    EXPECT_EQ(Files(), QStringList{"keep.qor"});  // no temporary file left

    // Nowhere to write: a folder that does not exist, a name that is a folder.
    ASSERT_TRUE(QDir(Dir.path()).mkdir("folder.qor"));
    // Neither path can be written: the parent folder is missing, or the name is taken by a folder.
    for (const QString& where : {Path("missing/program.qor"), Path("folder.qor")}) {
        Choice = where;
        BoxRecorder boxes;
        Run(CmdSaveProgramToFile);
        ExpectOneError(boxes, kSaveProgramError, where.toStdString());
    }

    // A save that succeeds replaces it whole, readable by the user only.
    Choice = path;
    BoxRecorder boxes;
    Run(CmdSaveProgramToFile);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_EQ(ReadAll(path), MakeFile(kProgramFileMagic, WithFamily(kPelnaFamilyByte, Image())));
    // The replaced file has 0600 even though the old one had 0644.
    EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(FileCommandTest, TheCommandsWorkOnAnyEditorOfTheBase) {
    const std::uint32_t hub = 0x40001234;
    const Bytes data = Pattern(256, 11);
    // The plain editor has a hub-style ID; its Family gives 0x40, the byte the saved file must
    // carry.
    DockPlain(hub, data);
    BoxRecorder boxes;
    Choice = Path("hub.qor");
    Run(CmdSaveProgramToFile);
    EXPECT_EQ(ReadAll(Path("hub.qor")), MakeFile(kProgramFileMagic, WithFamily(0x40, data)));

    // Choice still names "hub.qor", so the load reads the file just saved into a second editor
    // with other data.
    PlainEditor* other = DockPlain(hub, Pattern(256, 12));
    Run(CmdLoadProgramFromFile);
    EXPECT_EQ(other->PProgramData, data);
    // The status bar shows the wait message while LoadProgramFromStream runs.
    EXPECT_EQ(other->LoadStatus, "Пожалуйста, подождите... Производится загрузка программы...");
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();

    // No service-key list: the save fails before its dialog, the load after.
    Dialogs.clear();
    Choice = Path("hub.qok");
    // The save must fail without opening a dialog and without creating the file.
    Run(CmdSaveServiceKeyListToFile);
    ExpectOneError(boxes, kSaveKeysError);
    EXPECT_TRUE(Dialogs.empty());
    EXPECT_FALSE(QFile::exists(Path("hub.qok")));
    // A valid key-list file exists, so the load's failure can only come from the editor having no
    // list.
    WriteAll(Path("hub.qok"), MakeFile(kServiceKeyListFileMagic, Pattern(240)));
    // Cleared, because ExpectOneError requires exactly one box.
    boxes.Clear();
    Run(CmdLoadServiceKeyListFromFile);
    ExpectOneError(boxes, kLoadKeysError);
    // The load opened its dialog before it failed.
    EXPECT_EQ(Dialogs.size(), 1u);
    EXPECT_EQ(other->PProgramData, data);

    // A program of another size of the same family is asked about; the
    // editor's size comes from its program data.
    WriteAll(Path("short.qor"), MakeFile(kProgramFileMagic, WithFamily(0x40, Pattern(200, 13))));
    Choice = Path("short.qor");
    MessageRecorder no(QMessageBox::No);
    Run(CmdLoadProgramFromFile);
    ASSERT_EQ(no.Messages.size(), 1u);
    EXPECT_EQ(no.Messages[0].Caption, "Подтверждение");
    EXPECT_EQ(other->PProgramData, data);
}

TEST_F(FileCommandTest, NothingHappensWithoutAnEditorOrWhenItRefusesItsEntries) {
    BoxRecorder boxes;
    // A non-empty Choice would accept any dialog that opened, so an empty Dialogs shows that none
    // opened.
    Choice = Path("x");
    for (auto* command :
         {CmdSaveProgramToFile, CmdLoadProgramFromFile, CmdSaveServiceKeyListToFile, CmdLoadServiceKeyListFromFile})
        Run(command);
    EXPECT_TRUE(Dialogs.empty());

    // An editor whose entry is wrong has told the installer; no save starts.
    PlainEditor* editor = DockPlain(0x40001234, Pattern(256));
    // The editor now refuses its entries, so both saves stop before their dialogs.
    editor->Prepares = false;
    Run(CmdSaveProgramToFile);
    Run(CmdSaveServiceKeyListToFile);
    EXPECT_TRUE(Dialogs.empty());
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
    EXPECT_TRUE(Files().isEmpty());
    // A load replaces the data: it does not ask the editor first.
    Choice.clear();
    Run(CmdLoadProgramFromFile);
    EXPECT_EQ(Dialogs.size(), 1u);
}

TEST_F(FileCommandTest, TheRealDialogSavesAsksBeforeReplacingAndLoads) {
    // Removes the runner, so the real QFileDialog runs and is driven through WhenModal.
    SetFileDialogRunner(nullptr);
    ASSERT_NE(DockPelna(kPelna6Loops, 6, 14), nullptr);
    ASSERT_TRUE(PrepareActiveProgramData());
    const Bytes image = Image();
    const QString path = Path("real.qor");
    // The installer chooses `file`; when the dialog asks about replacing it,
    // he answers Yes and `asked` notes it.
    const auto choose = [](const QString& file, bool* asked = nullptr) {
        // When the modal file dialog comes up, the callback selects the file and accepts it
        // directly. If `asked` is given, a second WhenModal is registered first, tied to the
        // dialog, to answer Yes to the replace question the accept raises.
        WhenModal([file, asked](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            if (asked != nullptr)
                WhenModal(
                    [asked](QWidget* next) {
                        auto* box = qobject_cast<QMessageBox*>(next);
                        ASSERT_NE(box, nullptr);
                        *asked = true;
                        box->button(QMessageBox::Yes)->click();
                    },
                    10000, dialog);
            dialog->selectFile(file);
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        });
    };
    BoxRecorder boxes;
    // Without an extension; the dialog's default suffix makes it "real.qor".
    choose(Path("real"));
    Run(CmdSaveProgramToFile);
    EXPECT_EQ(ReadAll(path), MakeFile(kProgramFileMagic, WithFamily(kPelnaFamilyByte, image)));

    // Saving over it: the dialog asks first.
    bool asked = false;
    choose(path, &asked);
    Run(CmdSaveProgramToFile);
    EXPECT_TRUE(asked);
    // Replacing the file leaves exactly one file in the folder.
    EXPECT_EQ(Files(), QStringList{"real.qor"});

    ASSERT_NE(DockPelna(kPelna6Loops, 6, 15), nullptr);
    choose(path);
    Run(CmdLoadProgramFromFile);  // asks nothing
    EXPECT_EQ(Image(), image);
    EXPECT_TRUE(boxes.Boxes.empty()) << boxes.Texts().join('|').toStdString();
}

}  // namespace
