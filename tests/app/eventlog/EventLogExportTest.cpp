// The three exports of a fixed panel log and hub log, read back by readers
// that share nothing with the program (openpyxl, xmllint, Python's code
// page), and failed saves that leave the old file as it was.
#include "EventLogSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace eventlogtest;

namespace {

// Each row is written with dotted dates. The text export is compared after replacing the dots with
// colons.
struct Expected {
    const char* Date;
    const char* Time;
    const char* Source;  // hub logs only
    const char* Text;
};

// These are the eight panel records in their export order, newest first. The last has a code with
// no sentence and is shown by its hex code.
const Expected kPanelRows[] = {
    {"13.12.2026", "01:47:17", "", "Сработка тревожного шлейфа (шлейф: 3)"},
    {"13.12.2026", "01:40:00", "", "Неисправность - обрыв шлейфа (шлейфы: 1,5,17)"},
    {"12.12.2026", "23:59:59", "", "Взятие под охрану (ключ: 3, зона: 2, шлейфы: 1,2)"},
    {"12.12.2026", "08:05:09", "", "Автоматическое снятие с охраны (шлейфы: 1,8,10,12,14,16)"},
    {"02.01.2026", "00:00:00", "", "Проход через подсистему доступа #2 (ключ: 308)"},
    {"30.11.2025", "12:00:01", "", "Сработка тампера (клавиатура Kelda №2)"},
    {"01.06.2025", "10:20:30", "", "Включение прибора"},
    {"31.12.1999", "23:00:00", "", "Неизвестное событие (код: C8)"},
};

// The six hub records, newest first, each with its source.
const Expected kHubRows[] = {
    {"13.12.2026", "09:00:00", "Zentor", "Связь с периферийным устройством потеряна (блок питания №5)"},
    {"13.12.2026", "08:00:00", "прибор №5", "Сработка тревожного шлейфа (шлейфы: 2)"},
    {"13.12.2026", "07:00:00", "прибор №32", "Взятие под охрану (ключ: 1, зона: 1, шлейфы: 1)"},
    {"13.12.2026", "06:00:00", "прибор №12", "Снятие с охраны (ключ: 1, зона: 1, шлейфы: 1)"},
    {"13.12.2026", "05:00:00", "прибор №1", "Проход через подсистему доступа #3 (ключ: 9)"},
    {"13.12.2026", "04:00:00", "Zentor", "Восстановление сети 220В"},
};

class EventLogExportTest : public ::testing::Test {
protected:
    // Every test writes into the temporary directory, so one that failed to create stops the test.
    void SetUp() override { ASSERT_TRUE(Dir.isValid()); }
    QString Path(const QString& name) const { return Dir.filePath(name); }
    // An empty result stands for both a missing file and an empty one.
    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void Write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    RussianLocale Locale;
    QTemporaryDir Dir;
};

// The XPath value of an expression over the file, as xmllint gives it.
QString XPath(const QString& file, const QString& expression) {
    QString value = QString::fromUtf8(
        RunTool(QStringLiteral("xmllint"), {QStringLiteral("--xpath"), expression, file}));
    if (value.endsWith('\n')) value.chop(1);
    return value;
}

}  // namespace

// A chosen name keeps its extension only if it is the format's own in lower case, or for the
// spreadsheet in any case. Otherwise the extension is appended, except that .xls becomes .xlsx in
// the case it was typed.
TEST(EventLogExportNames, FileNamesAndCellNames) {
    struct Case {
        TQorEventLogFormat Format;
        const char* Chosen;
        const char* Written;
    };
    const Case cases[] = {
        {TQorEventLogFormat::Xml, "/d/log", "/d/log.xml"},
        {TQorEventLogFormat::Xml, "/d/log.xml", "/d/log.xml"},
        {TQorEventLogFormat::Xml, "/d/log.XML", "/d/log.XML.xml"},
        {TQorEventLogFormat::Xml, "/d/log.txt", "/d/log.txt.xml"},
        {TQorEventLogFormat::Text, "/d/log", "/d/log.txt"},
        {TQorEventLogFormat::Text, "/d/log.txt", "/d/log.txt"},
        {TQorEventLogFormat::Text, "/d/log.TXT", "/d/log.TXT.txt"},
        {TQorEventLogFormat::Spreadsheet, "/d/log", "/d/log.xlsx"},
        {TQorEventLogFormat::Spreadsheet, "/d/log.xls", "/d/log.xlsx"},
        {TQorEventLogFormat::Spreadsheet, "/d/log.XLS", "/d/log.XLSX"},
        {TQorEventLogFormat::Spreadsheet, "/d/log.xlsx", "/d/log.xlsx"},
        {TQorEventLogFormat::Spreadsheet, "/d/log.Xlsx", "/d/log.Xlsx"},
        {TQorEventLogFormat::Spreadsheet, "/d/log.xml", "/d/log.xml.xlsx"},
    };
    for (const Case& c : cases) EXPECT_EQ(EventLogFileName(c.Format, c.Chosen), c.Written) << c.Chosen;

    // CellName takes the row first and a 1-based column. Columns count in letters with no zero
    // digit: 26 is Z, 27 is AA, 52 is AZ, 53 is BA.
    EXPECT_EQ(CellName(1, 1), "A1");
    EXPECT_EQ(CellName(1, 26), "Z1");
    EXPECT_EQ(CellName(1, 27), "AA1");
    EXPECT_EQ(CellName(5, 27), "AA5");
    EXPECT_EQ(CellName(3, 52), "AZ3");
    EXPECT_EQ(CellName(28, 3), "C28");
    EXPECT_EQ(CellName(28, 4), "D28");
    EXPECT_EQ(CellName(7, 53), "BA7");
}

TEST_F(EventLogExportTest, TextFileByteForByte) {
    // Panel: date and time, then the sentence. Hub: the source between them,
    // padded to ten characters.
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Text, ExportOf(kPanelID, PanelLog()), Path("panel")));
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Text, ExportOf(kHubID, HubLog()), Path("hub.txt")));
    const QByteArray panel = Read(Path("panel.txt"));
    const QByteArray hub = Read(Path("hub.txt"));

    // The first lines, byte by byte, in Windows-1251.
    const QByteArray panelLine =
        "13:12:2026 | 01:47:17 | \xD1\xF0\xE0\xE1\xEE\xF2\xEA\xE0 \xF2\xF0\xE5\xE2\xEE\xE6\xED\xEE\xE3\xEE "
        "\xF8\xEB\xE5\xE9\xF4\xE0 (\xF8\xEB\xE5\xE9\xF4: 3)\r\n";
    EXPECT_TRUE(panel.startsWith(panelLine)) << panel.left(80).toHex().toStdString();
    // In hub lines the source is padded with blanks to ten characters before its separator.
    const QByteArray zentorLine =
        "13:12:2026 | 04:00:00 | Zentor     | \xC2\xEE\xF1\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5"
        "\xED\xE8\xE5 \xF1\xE5\xF2\xE8 220\xC2\r\n";
    EXPECT_TRUE(hub.endsWith(zentorLine)) << hub.right(80).toHex().toStdString();
    EXPECT_TRUE(
        hub.contains("| \xEF\xF0\xE8\xE1\xEE\xF0 \xB9"
                     "5  | "));  // "прибор №5" and one blank

    // Every line, decoded by Python's own code page.
    auto decoded = [](const QString& file) {
        return QString::fromUtf8(RunTool(QStringLiteral("python3"),
                                         {QStringLiteral("-c"),
                                          QStringLiteral("import sys; sys.stdout.buffer.write(open(sys.argv[1], "
                                                         "encoding='cp1251', newline='').read().encode('utf-8'))"),
                                          file}));
    };
    QString expectedPanel, expectedHub;
    // The expected text is built from the tables themselves, one CRLF line per row.
    for (const Expected& e : kPanelRows)
        expectedPanel +=
            QString("%1 | %2 | %3\r\n").arg(QString(e.Date).replace('.', ':'), e.Time, QString::fromUtf8(e.Text));
    for (const Expected& e : kHubRows)
        expectedHub += QString("%1 | %2 | %3 | %4\r\n")
                           .arg(QString(e.Date).replace('.', ':'), e.Time,
                                QString::fromUtf8(e.Source).leftJustified(10), QString::fromUtf8(e.Text));
    EXPECT_EQ(decoded(Path("panel.txt")), expectedPanel);
    EXPECT_EQ(decoded(Path("hub.txt")), expectedHub);
}

TEST_F(EventLogExportTest, XmlReadBackByXmllint) {
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Xml, ExportOf(kPanelID, PanelLog()), Path("panel")));
    // "hub.XML" does not end in lower-case .xml, so it is written as hub.XML.xml.
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Xml, ExportOf(kHubID, HubLog()), Path("hub.XML")));
    const QString panel = Path("panel.xml");
    const QString hub = Path("hub.XML.xml");
    RunTool(QStringLiteral("xmllint"), {QStringLiteral("--noout"), panel, hub});
    EXPECT_TRUE(Read(panel).startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    // Panel events carry no source element.
    EXPECT_EQ(XPath(panel, "count(/event_log/event)"), "8");
    EXPECT_EQ(XPath(panel, "count(//source)"), "0");
    EXPECT_EQ(XPath(hub, "count(/event_log/event)"), "6");
    // The num attribute is 1-based. Each code matches PanelLog() at the same index, so the export
    // keeps the log's order.
    for (int i = 0; i < 8; ++i) {
        const QString event = QString("/event_log/event[%1]").arg(i + 1);
        EXPECT_EQ(XPath(panel, "string(" + event + "/@num)"), QString::number(i + 1));
        EXPECT_EQ(XPath(panel, "string(" + event + "/date)"), kPanelRows[i].Date);
        EXPECT_EQ(XPath(panel, "string(" + event + "/time)"), kPanelRows[i].Time);
        EXPECT_EQ(XPath(panel, "string(" + event + "/description)"), QString::fromUtf8(kPanelRows[i].Text));
        EXPECT_EQ(XPath(panel, "string(" + event + "/code)"), QString::number(PanelLog()[i].Code));
    }
    // The children in their order; arg3 is the first byte of the loop mask.
    EXPECT_EQ(XPath(panel,
                    "concat(name(/event_log/event[4]/*[1]),',',name(/event_log/event[4]/*[2]),',',"
                    "name(/event_log/event[4]/*[3]),',',name(/event_log/event[4]/*[4]),',',"
                    "name(/event_log/event[4]/*[5]),',',name(/event_log/event[4]/*[6]),',',"
                    "name(/event_log/event[4]/*[7]),',',count(/event_log/event[4]/*))"),
              "date,time,description,code,arg1,arg2,arg3,7");
    // 129 is 0x81, bits 0 and 7, which fits loops 1 and 8 in row 4's text. Its higher loops would
    // sit in later bytes.
    EXPECT_EQ(XPath(panel, "string(/event_log/event[4]/arg3)"), "129");
    // Row 5 reads key 308 and subsystem #2. The numbers fit: arg2 is 2, and 308 = 1 × 256 + 52
    // from arg3 and arg1.
    EXPECT_EQ(XPath(panel, "string(/event_log/event[5]/arg1)"), "52");
    EXPECT_EQ(XPath(panel, "string(/event_log/event[5]/arg2)"), "2");
    EXPECT_EQ(XPath(panel, "string(/event_log/event[5]/arg3)"), "1");

    // A hub event has eight children, with source third, just before description.
    EXPECT_EQ(XPath(hub,
                    "concat(name(/event_log/event[1]/*[3]),',',name(/event_log/event[1]/*[4]),',',"
                    "count(/event_log/event[1]/*))"),
              "source,description,8");
    for (int i = 0; i < 6; ++i) {
        const QString event = QString("/event_log/event[%1]").arg(i + 1);
        EXPECT_EQ(XPath(hub, "string(" + event + "/source)"), QString::fromUtf8(kHubRows[i].Source));
        EXPECT_EQ(XPath(hub, "string(" + event + "/description)"), QString::fromUtf8(kHubRows[i].Text));
    }
}

TEST_F(EventLogExportTest, WorkbookReadBackByOpenpyxl) {
    const QString python = PythonWithOpenpyxl();
    ASSERT_FALSE(python.isEmpty()) << "no Python with openpyxl (python3-openpyxl)";
    // The .xls name is replaced by .xlsx, so no file of the typed name must appear.
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Spreadsheet, ExportOf(kPanelID, PanelLog()), Path("panel.xls")));
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Spreadsheet, ExportOf(kHubID, HubLog()), Path("hub")));
    EXPECT_FALSE(QFile::exists(Path("panel.xls")));

    // The script prints one JSON object. Its sets are turned into sorted lists at the end because
    // json.dumps cannot write sets, and date and time values are tagged with their type.
    const QString script = QStringLiteral(R"(
import json, sys, datetime, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.worksheets[0]
def show(v):
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)): return type(v).__name__ + ':' + v.isoformat()
    return v
out = {'sheets': book.sheetnames, 'max_row': sheet.max_row, 'max_col': sheet.max_column, 'rows': [],
       'header': [], 'widths': {}, 'body_sizes': set(), 'date_formats': set()}
for c in sheet[1]:
    out['header'].append({'value': c.value, 'bold': bool(c.font.b), 'size': c.font.sz,
                          'fill': c.fill.fgColor.rgb if c.fill.fill_type == 'solid' else None})
for r in sheet.iter_rows(min_row=2):
    out['rows'].append([show(c.value) for c in r])
    for c in r:
        out['body_sizes'].add(c.font.sz)
        if c.is_date: out['date_formats'].add(c.number_format)
for letter in 'ABCD':
    out['widths'][letter] = sheet.column_dimensions[letter].width
out['body_sizes'] = sorted(out['body_sizes'])
out['date_formats'] = sorted(out['date_formats'])
print(json.dumps(out))
)");
    auto read = [&](const QString& file) {
        return QJsonDocument::fromJson(RunTool(python, {QStringLiteral("-c"), script, file})).object();
    };

    const QJsonObject panel = read(Path("panel.xlsx"));
    ASSERT_FALSE(panel.isEmpty());
    EXPECT_EQ(panel["sheets"].toArray(), QJsonArray({"Журнал событий"}));
    EXPECT_EQ(panel["max_row"].toInt(), 9);  // the header and eight records: A2:C9
    EXPECT_EQ(panel["max_col"].toInt(), 3);
    const QJsonArray header = panel["header"].toArray();
    ASSERT_EQ(header.size(), 3);
    const char* captions[] = {"Дата", "Время", "Событие"};
    for (int c = 0; c < 3; ++c) {
        const QJsonObject cell = header[c].toObject();
        EXPECT_EQ(cell["value"].toString(), QString::fromUtf8(captions[c]));
        EXPECT_TRUE(cell["bold"].toBool());
        EXPECT_EQ(cell["size"].toDouble(), 10.0);
        EXPECT_EQ(cell["fill"].toString(), "FFC0C0C0");
    }
    const QJsonArray rows = panel["rows"].toArray();
    ASSERT_EQ(rows.size(), 8);
    for (int i = 0; i < 8; ++i) {
        const QJsonArray row = rows[i].toArray();
        const QDate day = QDate::fromString(kPanelRows[i].Date, "dd.MM.yyyy");
        // The date cell holds a real datetime at midnight, and the time cell a time value, not
        // text.
        EXPECT_EQ(row[0].toString(), "datetime:" + day.toString(Qt::ISODate) + "T00:00:00") << i;
        EXPECT_EQ(row[1].toString(), QString("time:") + kPanelRows[i].Time) << i;
        EXPECT_EQ(row[2].toString(), QString::fromUtf8(kPanelRows[i].Text)) << i;
    }
    EXPECT_EQ(panel["body_sizes"].toArray(), QJsonArray({8.0}));
    // Two number formats mark the date column and the time column.
    EXPECT_EQ(panel["date_formats"].toArray().size(), 2);  // the date and the time
    const QJsonObject widths = panel["widths"].toObject();
    EXPECT_NEAR(widths["A"].toDouble(), 8.0, 1.0);
    EXPECT_NEAR(widths["B"].toDouble(), 9.0, 1.0);
    EXPECT_NEAR(widths["C"].toDouble(), 70.0, 1.0);

    const QJsonObject hub = read(Path("hub.xlsx"));
    ASSERT_FALSE(hub.isEmpty());
    EXPECT_EQ(hub["max_row"].toInt(), 7);
    EXPECT_EQ(hub["max_col"].toInt(), 4);
    const QJsonArray hubHeader = hub["header"].toArray();
    ASSERT_EQ(hubHeader.size(), 4);
    EXPECT_EQ(hubHeader[2].toObject()["value"].toString(), "Источник");
    EXPECT_EQ(hubHeader[3].toObject()["value"].toString(), "Событие");
    EXPECT_EQ(hubHeader[3].toObject()["fill"].toString(), "FFC0C0C0");
    const QJsonArray hubRows = hub["rows"].toArray();
    ASSERT_EQ(hubRows.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(hubRows[i].toArray()[2].toString(), QString::fromUtf8(kHubRows[i].Source));
        EXPECT_EQ(hubRows[i].toArray()[3].toString(), QString::fromUtf8(kHubRows[i].Text));
    }
    const QJsonObject hubWidths = hub["widths"].toObject();
    EXPECT_NEAR(hubWidths["C"].toDouble(), 10.0, 1.0);
    EXPECT_NEAR(hubWidths["D"].toDouble(), 70.0, 1.0);
}

// An empty log still produces a file in each format: an empty text file, an XML root with no
// events, and a workbook starting with the zip signature "PK".
TEST_F(EventLogExportTest, EmptyLogGivesTheHeaderOrNothing) {
    const TQorEventLogExport empty = ExportOf(kPanelID, {});
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Text, empty, Path("empty.txt")));
    EXPECT_TRUE(QFile::exists(Path("empty.txt")));
    EXPECT_TRUE(Read(Path("empty.txt")).isEmpty());
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Xml, empty, Path("empty.xml")));
    EXPECT_EQ(XPath(Path("empty.xml"), "count(/event_log/event)"), "0");
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Spreadsheet, empty, Path("empty.xlsx")));
    EXPECT_TRUE(Read(Path("empty.xlsx")).startsWith("PK"));
}

// A save that cannot be completed leaves the file it would replace as it was.
TEST_F(EventLogExportTest, FailedSavesKeepTheOldFile) {
    const TQorEventLogExport log = ExportOf(kHubID, HubLog());
    const QByteArray old = "the log saved last week\r\n";
    const TQorEventLogFormat formats[] = {TQorEventLogFormat::Spreadsheet, TQorEventLogFormat::Xml,
                                          TQorEventLogFormat::Text};
    const char* names[] = {"old.xlsx", "old.xml", "old.txt"};

    // A file system that takes no more bytes (a full disk, as this process
    // sees it): the new contents never fit. The workbook is also made first
    // and then committed, so its commit is what fails.
    const auto workbook = EventLogWorkbook(log);
    ASSERT_TRUE(workbook.has_value());
    // For each format the old contents are written first. The file-size limit is then lowered to
    // 64 bytes and SIGXFSZ ignored, so a write past the limit fails with an error instead of
    // ending the process.
    for (int f = 0; f < 3; ++f) {
        Write(Path(names[f]), old);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        tight.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
        const bool written = SaveEventLog(formats[f], log, Path(names[f]));
        // Only the spreadsheet pass also commits the prepared workbook; the other passes leave
        // committed false.
        const bool committed = f == 0 && CommitFile(Path(names[f]), *workbook);
        // The limit and the handler are restored before any check, so later writes in the test run
        // unlimited.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(written) << names[f];
        EXPECT_FALSE(committed) << names[f];
        EXPECT_EQ(Read(Path(names[f])), old) << names[f];
    }
    // Only the target was ever there: no temporary file is left behind.
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);

    // The name is a folder.
    ASSERT_TRUE(QDir(Dir.path()).mkdir("folder.txt"));
    EXPECT_FALSE(SaveEventLog(TQorEventLogFormat::Text, log, Path("folder.txt")));
    EXPECT_TRUE(QFileInfo(Path("folder.txt")).isDir());
    // A folder that does not exist.
    EXPECT_FALSE(SaveEventLog(TQorEventLogFormat::Xml, log, Path("none/log.xml")));

    // A folder the user may not write to (root writes anywhere).
    if (geteuid() != 0) {
        ASSERT_TRUE(QDir(Dir.path()).mkdir("locked"));
        Write(Path("locked/old.xml"), old);
        QFile::setPermissions(Path("locked"), QFile::ReadOwner | QFile::ExeOwner);
        EXPECT_FALSE(SaveEventLog(TQorEventLogFormat::Xml, log, Path("locked/old.xml")));
        EXPECT_EQ(Read(Path("locked/old.xml")), old);
        QFile::setPermissions(Path("locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // With room again, the same save replaces the file.
    ASSERT_TRUE(SaveEventLog(TQorEventLogFormat::Text, log, Path("old.txt")));
    EXPECT_NE(Read(Path("old.txt")), old);
}

// A NaN time gives a line that begins with " | " and holds only the sentence and CRLF.
TEST(EventLogTextExport, DateThatNoCalendarHolds) {
    // A line without date and time, never a wrong byte.
    TQorEventLogExport log = ExportOf(kPanelID, {Msg(kPanelID, std::nan(""), 1)});
    const auto text = EventLogText(log);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, QByteArray(" | \xC2\xEA\xEB\xFE\xF7\xE5\xED\xE8\xE5 \xEF\xF0\xE8\xE1\xEE\xF0\xE0\r\n"));
}
