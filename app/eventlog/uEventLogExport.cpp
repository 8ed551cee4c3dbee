/*
 * Builds the three event-log exports from a TQorEventLogExport snapshot and writes them to disk.
 * TextsOf gives every format the same date, time, source and event texts. EventLogXml and
 * EventLogText turn those texts into bytes in memory. EventLogWorkbook has WriteWorkbook produce
 * an .xlsx file in a private temporary folder and reads it back. SaveEventLog fixes the name
 * through EventLogFileName, builds the bytes for the format and hands them to CommitFile, so a
 * failure at any step gives nothing or false rather than a partial target.
 */
#include "app/eventlog/uEventLogExport.h"

#include "app/eventlog/uEventListView.h"
#include "app/model/uEventDecode.h"
#include "core/QoStream.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QXmlStreamWriter>

#include <xlsxwriter.h>

#include <iconv.h>

#include <cerrno>
#include <cmath>
#include <memory>

namespace {

// The texts of one record in the columns every export shares.
struct TRecordTexts {
    QString Date, Time, Source, Text;
};

// Source stays empty for a device that is not a hub, and every export skips that column then, so
// the empty text is never written.
TRecordTexts TextsOf(const TQorEventLogExport& log, const TQoEventMsg& msg) {
    TRecordTexts t;
    t.Date = EventDateText(msg.Date);
    t.Time = EventTimeText(msg.Date);
    if (log.HubMode) t.Source = HubSourceText(msg.ID);
    t.Text = EventText(msg);
    return t;
}

bool EndsWith(const QString& name, const char* extension, Qt::CaseSensitivity cs) {
    return name.endsWith(QLatin1String(extension), cs);
}

// ---------------------------------------------------------------- text in Windows-1251

class TCodePage {
public:
    // A failed iconv_open leaves the handle at (iconv_t)-1, which Ok reports and the destructor
    // then leaves unclosed.
    TCodePage() : FHandle(iconv_open("CP1251", "UTF-8")) {}
    ~TCodePage() {
        if (Ok()) iconv_close(FHandle);
    }
    TCodePage(const TCodePage&) = delete;
    TCodePage& operator=(const TCodePage&) = delete;

    bool Ok() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

    // The text in the code page; nothing when a character has no place in it.
    std::optional<QByteArray> Convert(const QString& text) {
        // The UTF-8 form has at least as many bytes as the text has characters, so its size bounds
        // the single-byte output: 'Ж' is two bytes in UTF-8 and one in the code page.
        QByteArray in = text.toUtf8();
        // One byte per character at most in a single-byte code page.
        QByteArray out(in.size(), Qt::Uninitialized);
        char* from = in.data();
        std::size_t fromLeft = static_cast<std::size_t>(in.size());
        char* to = out.data();
        std::size_t toLeft = static_cast<std::size_t>(out.size());
        // Resets the converter's state so that nothing left from an earlier line changes this one.
        iconv(FHandle, nullptr, nullptr, nullptr, nullptr);
        // A character with no place in the code page makes iconv return -1 and stop; leftover
        // input is checked as well, so a conversion that stopped short is never taken as whole.
        if (iconv(FHandle, &from, &fromLeft, &to, &toLeft) == static_cast<std::size_t>(-1) || fromLeft != 0)
            return std::nullopt;
        // toLeft is the unused tail of the buffer: 12 input bytes that convert to 7 leave toLeft
        // at 5, so out is cut to 7.
        out.resize(out.size() - static_cast<qsizetype>(toLeft));
        return out;
    }

private:
    iconv_t FHandle;
};

// ---------------------------------------------------------------- workbook

// Frees the workbook unless it was closed.
struct TWorkbookCloser {
    // Runs only on the early returns; the normal path releases the pointer and closes the workbook
    // itself to get its result.
    void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

// Dates before 1900-03-01 have no serial number shared by every spreadsheet
// program; they (and dates no calendar holds) go in as text.
constexpr double kFirstSerialDate = 61.0;
constexpr double kLastSerialDate = 2958465.0;  // 9999-12-31

// NaN, infinity or a value outside [61, 2958466) fails here, and the record's date and time then
// go in as text.
bool HasSerialDate(double date) {
    return std::isfinite(date) && date >= kFirstSerialDate && date < kLastSerialDate + 1;
}

// Built-in number formats: the system's short date, and hours, minutes and
// seconds.
constexpr std::uint8_t kShortDateFormat = 14;
constexpr std::uint8_t kLongTimeFormat = 21;
// The spreadsheet's colour 15 of its standard palette (grey 25 %).
constexpr lxw_color_t kHeaderColor = 0xC0C0C0;
constexpr lxw_col_t kLastColumn = 16383;

// Writes the workbook to path, with the library's working files in scratch; the options point into
// scratch, so it must outlive the workbook, as it does here. True only if every write and the
// closing succeeded.
bool WriteWorkbook(const TQorEventLogExport& log, const QByteArray& path, const QByteArray& scratch) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_FALSE;
    options.tmpdir = const_cast<char*>(scratch.constData());
    std::unique_ptr<lxw_workbook, TWorkbookCloser> book(workbook_new_opt(path.constData(), &options));
    if (!book) return false;
    lxw_worksheet* sheet = workbook_add_worksheet(book.get(), "Журнал событий");
    if (sheet == nullptr) return false;

    // Every data cell uses 8-point type; date and time cells add built-in number formats and stay
    // left-aligned like the text columns.
    lxw_format* body = workbook_add_format(book.get());
    format_set_font_size(body, 8);
    lxw_format* date = workbook_add_format(book.get());
    format_set_font_size(date, 8);
    format_set_num_format_index(date, kShortDateFormat);
    format_set_align(date, LXW_ALIGN_LEFT);
    lxw_format* time = workbook_add_format(book.get());
    format_set_font_size(time, 8);
    format_set_num_format_index(time, kLongTimeFormat);
    format_set_align(time, LXW_ALIGN_LEFT);
    lxw_format* header = workbook_add_format(book.get());
    format_set_font_size(header, 10);
    format_set_bold(header);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_bg_color(header, kHeaderColor);

    // Widths 8 and 9, then 10 and 70 for a hub (source, event), else 70; every
    // column in 8-point type.
    std::vector<double> widths{8, 9};
    std::vector<const char*> captions{"Дата", "Время"};
    if (log.HubMode) {
        widths.push_back(10);
        captions.push_back("Источник");
    }
    widths.push_back(70);
    captions.push_back("Событие");
    const auto columns = static_cast<lxw_col_t>(widths.size());
    bool ok = true;
    for (lxw_col_t c = 0; c < columns; ++c)
        ok = ok && worksheet_set_column(sheet, c, c, widths[c], body) == LXW_NO_ERROR;
    // Columns after the last used one, up to kLastColumn, keep the default width but take the
    // 8-point body format, so cells typed there later match the rest.
    ok = ok && worksheet_set_column(sheet, columns, kLastColumn, LXW_DEF_COL_WIDTH, body) == LXW_NO_ERROR;
    for (lxw_col_t c = 0; c < columns; ++c)
        ok = ok && worksheet_write_string(sheet, 0, c, captions[c], header) == LXW_NO_ERROR;

    // Row 0 holds the captions; records follow from row 1 in the order of log.Records.
    lxw_row_t row = 1;
    for (const TQoEventMsg& msg : log.Records) {
        // After the first failed write no more rows are written; ok stays false and so does the
        // result.
        if (!ok) break;
        const TRecordTexts t = TextsOf(log, msg);
        lxw_col_t c = 0;
        // Numbers go in only when the raw date passes HasSerialDate and EventDateTime also yields
        // a moment; otherwise both columns get the same texts as the other exports.
        const auto moment = HasSerialDate(msg.Date) ? EventDateTime(msg.Date) : std::nullopt;
        if (moment) {
            // The day's serial number and the time as a fraction of the day
            // (rounded to the second, so 23:59:59.6 is the next day's 0:00).
            const auto day = static_cast<double>(QDate(1899, 12, 30).daysTo(moment->date()));
            // For example, 12:00:00 gives 43200000 / 86400000 = 0.5.
            const double fraction = moment->time().msecsSinceStartOfDay() / 86400000.0;
            ok = ok && worksheet_write_number(sheet, row, c++, day, date) == LXW_NO_ERROR;
            ok = ok && worksheet_write_number(sheet, row, c++, fraction, time) == LXW_NO_ERROR;
        } else {
            ok = ok && worksheet_write_string(sheet, row, c++, t.Date.toUtf8().constData(), body) == LXW_NO_ERROR;
            ok = ok && worksheet_write_string(sheet, row, c++, t.Time.toUtf8().constData(), body) == LXW_NO_ERROR;
        }
        if (log.HubMode)
            ok = ok && worksheet_write_string(sheet, row, c++, t.Source.toUtf8().constData(), body) == LXW_NO_ERROR;
        ok = ok && worksheet_write_string(sheet, row, c++, t.Text.toUtf8().constData(), body) == LXW_NO_ERROR;
        ++row;
    }
    // Closing writes the file; its result is the workbook's.
    const lxw_error closed = workbook_close(book.release());
    return ok && closed == LXW_NO_ERROR;
}

}  // namespace

// HubMode is fixed here from the device ID, so every later export of this value writes the same
// columns.
TQorEventLogExport EventLogExportOf(std::uint32_t DevID, TQoStream& Data) {
    TQorEventLogExport log;
    log.DevID = DevID;
    log.HubMode = IsHubFamily(DeviceFamily(DevID));
    log.Records = ReadEventLogRecords(Data);
    return log;
}

// For example, "log" as a spreadsheet gives "log.xlsx", "log.XLS" gives "log.XLSX", and "log.XML"
// as Xml gives "log.XML.xml", because that check is case-sensitive.
QString EventLogFileName(TQorEventLogFormat format, const QString& chosen) {
    switch (format) {
        case TQorEventLogFormat::Xml:
            return EndsWith(chosen, ".xml", Qt::CaseSensitive) ? chosen : chosen + QStringLiteral(".xml");
        case TQorEventLogFormat::Text:
            return EndsWith(chosen, ".txt", Qt::CaseSensitive) ? chosen : chosen + QStringLiteral(".txt");
        case TQorEventLogFormat::Spreadsheet:
            if (EndsWith(chosen, ".xlsx", Qt::CaseInsensitive)) return chosen;
            if (EndsWith(chosen, ".xls", Qt::CaseInsensitive))
                return chosen + QLatin1Char(chosen.back().isUpper() ? 'X' : 'x');
            return chosen + QStringLiteral(".xlsx");
    }
    // Reached only for a value outside the enumeration.
    return chosen;
}

// Columns count from 1: for 26 the remainder is 0, so q becomes 0 and r 26, giving "Z"; 28 gives q
// 1, r 2 and "AB". The row goes in as its number.
QString CellName(int row, int column) {
    int q = column / 26;
    int r = column % 26;
    if (r == 0) {
        q -= 1;
        r = 26;
    }
    QString name;
    if (q > 0) name += QChar(u'A' + q - 1);
    name += QChar(u'A' + r - 1);
    return name + QString::number(row);
}

QString EventLogTextDateTime(double date) {
    const auto moment = EventDateTime(date);
    // A date EventDateTime cannot read gives an empty text, so that record's line in EventLogText
    // begins with its " | " separator.
    if (!moment) return QString();
    return moment->toString(QStringLiteral("dd:MM:yyyy | hh:mm:ss"));
}

QByteArray EventLogXml(const TQorEventLogExport& log) {
    QByteArray bytes;
    // The writer streams into bytes through the buffer; writeEndDocument closes every open element
    // before bytes is returned.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QXmlStreamWriter xml(&buffer);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("event_log"));
    int number = 0;
    for (const TQoEventMsg& msg : log.Records) {
        const TRecordTexts t = TextsOf(log, msg);
        xml.writeStartElement(QStringLiteral("event"));
        // num counts the records from 1 in the order of log.Records.
        xml.writeAttribute(QStringLiteral("num"), QString::number(++number));
        xml.writeTextElement(QStringLiteral("date"), t.Date);
        xml.writeTextElement(QStringLiteral("time"), t.Time);
        if (log.HubMode) xml.writeTextElement(QStringLiteral("source"), t.Source);
        xml.writeTextElement(QStringLiteral("description"), t.Text);
        xml.writeTextElement(QStringLiteral("code"), QString::number(msg.Code));
        xml.writeTextElement(QStringLiteral("arg1"), QString::number(msg.Arg1));
        xml.writeTextElement(QStringLiteral("arg2"), QString::number(msg.Arg2));
        // Only the first element of Arg3 is written.
        xml.writeTextElement(QStringLiteral("arg3"), QString::number(msg.Arg3[0]));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

std::optional<QByteArray> EventLogText(const TQorEventLogExport& log) {
    // A converter is opened for each call; if the code page cannot be opened, the whole text
    // export fails rather than being written in another encoding.
    TCodePage codePage;
    if (!codePage.Ok()) return std::nullopt;
    QByteArray bytes;
    for (const TQoEventMsg& msg : log.Records) {
        QString line = EventLogTextDateTime(msg.Date);
        // A hub's source is padded to 10 characters so the event texts line up; a longer source is
        // kept whole.
        if (log.HubMode) line += QStringLiteral(" | ") + HubSourceText(msg.ID).leftJustified(10, QLatin1Char(' '));
        line += QStringLiteral(" | ") + EventText(msg) + QStringLiteral("\r\n");
        const auto converted = codePage.Convert(line);
        // One line the code page cannot hold fails the whole export, and no partial text is
        // returned.
        if (!converted) return std::nullopt;
        bytes += *converted;
    }
    return bytes;
}

std::optional<QByteArray> EventLogWorkbook(const TQorEventLogExport& log) {
    // libxlsxwriter writes to a file of its own naming and keeps its working
    // files beside it: both in a private folder that goes with this call.
    QTemporaryDir scratch;
    if (!scratch.isValid()) return std::nullopt;
    const QString path = scratch.filePath(QStringLiteral("event_log.xlsx"));
    // QFile::encodeName gives the local 8-bit file names that the C library expects.
    if (!WriteWorkbook(log, QFile::encodeName(path), QFile::encodeName(scratch.path()))) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    // A short read counts as failure, so a truncated workbook is never returned.
    if (file.error() != QFileDevice::NoError || bytes.size() != file.size()) return std::nullopt;
    return bytes;
}

bool CommitFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions) {
    QSaveFile file(path);
    // Without the fallback, a folder where no temporary file can be made fails the save instead of
    // letting QSaveFile write straight into the target.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Permissions go on the temporary file, which becomes the target at commit, so the new file
    // never has any other permissions.
    if (permissions && !file.setPermissions(permissions)) {
        file.cancelWriting();
        return false;
    }
    // QSaveFile would still rename a file whose write failed (a full disk
    // cuts it short): every byte must be out, with no error, before it may.
    if (file.write(bytes) != bytes.size() || !file.flush() || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    // commit() renames the temporary file over path; if it fails, the target stays as it was.
    return file.commit();
}

bool SaveEventLog(TQorEventLogFormat format, const TQorEventLogExport& log, const QString& chosen) {
    // The name is fixed first, and the bytes are built whole before CommitFile opens anything.
    const QString path = EventLogFileName(format, chosen);
    std::optional<QByteArray> bytes;
    try {
        switch (format) {
            case TQorEventLogFormat::Xml: bytes = EventLogXml(log); break;
            case TQorEventLogFormat::Text: bytes = EventLogText(log); break;
            case TQorEventLogFormat::Spreadsheet: bytes = EventLogWorkbook(log); break;
        }
    } catch (...) {
        return false;
    }
    // An empty optional (a text the code page cannot hold, or a workbook that could not be made)
    // skips the write entirely.
    return bytes && CommitFile(path, *bytes);
}
