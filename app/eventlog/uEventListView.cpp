/*
 * Builds what an event row shows (category caption, picture, background colour, date, time, source
 * and ID texts) and holds the rows in a table model over a deque. The read-only report view
 * displays that model, and the shared window frame puts the view under a caption panel inside a
 * group box. Callers fill TQorEventRow values and hand them over with SetRows, or with InsertFirst
 * and RemoveRow one at a time. The model's data method turns each row's category into the first
 * column's caption, picture and background. The background setting is read at paint time, and the
 * menu's check marks are read when it opens.
 */
#include "app/eventlog/uEventListView.h"

#include "app/model/uEventDecode.h"
#include "app/uCmdModule.h"
#include "app/editors/uEditorControls.h"

#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <cmath>

// ---------------------------------------------------------------- row texts

QString EventCategoryCaption(int category) {
    // Any category outside the five named cases, 6 included, is captioned as a notification.
    switch (category) {
        case ecAlarm: return QStringLiteral("Тревога");
        case ecFault: return QStringLiteral("Неисправность");
        case ecArming: return QStringLiteral("Постановка на охрану");
        case ecDisarming: return QStringLiteral("Снятие с охраны");
        case ecAccessControl: return QStringLiteral("Контроль доступа");
        default: return QStringLiteral("Уведомление");
    }
}

// Arming and disarming share one colour; every other unlisted category gets no colour, so the view
// keeps its own background.
std::optional<QColor> EventCategoryColor(int category) {
    switch (category) {
        case ecAlarm: return QColor(0xFF, 0xB9, 0xB9);
        case ecFault: return QColor(0xFF, 0xFF, 0x80);
        case ecArming:
        case ecDisarming: return QColor(0xBE, 0xC8, 0xFF);
        case ecAccessControl: return QColor(0xB9, 0xFF, 0xB9);
        default: return std::nullopt;
    }
}

// The badge order must follow the category numbers, because data looks a picture up as
// FImages[Category - 1].
QList<QIcon> EventCategoryImages() {
    // A round badge in a strong tone of the category's colour with its mark.
    struct Badge {
        QColor Color;
        const char* Mark;
    };
    const Badge badges[] = {
        {QColor(0xD0, 0x20, 0x20), "!"}, {QColor(0xE0, 0xB0, 0x00), "?"}, {QColor(0x20, 0x50, 0xD0), "+"},
        {QColor(0x60, 0x80, 0xE0), "-"}, {QColor(0x20, 0xA0, 0x30), "#"}, {QColor(0x80, 0x80, 0x80), "i"},
    };
    QList<QIcon> images;
    for (const Badge& b : badges) {
        // Transparent first, so only the drawn circle shows; the circle is inset one pixel so
        // antialiasing is not clipped at the pixmap's edge.
        QPixmap picture(16, 16);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(b.Color);
        painter.drawEllipse(1, 1, 14, 14);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(11);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString::fromLatin1(b.Mark));
        painter.end();
        images.append(QIcon(picture));
    }
    return images;
}

// The whole part counts days from 1899-12-30 and the fraction is the time of day: 45000.5 gives
// day 45000 at 43200 seconds, which is noon. A negative value floors downward, so -0.25 gives day
// -1 at 64800 seconds, which is 1899-12-29 18:00.
std::optional<QDateTime> EventDateTime(double date) {
    if (!std::isfinite(date) || std::fabs(date) > 3.0e6) return std::nullopt;  // beyond year 9999
    double days = std::floor(date);
    auto seconds = static_cast<qint64>(std::llround((date - days) * 86400.0));
    // Rounding a fraction just under 1 yields 86400 seconds, which would be an invalid time, so it
    // is carried into the next day at 00:00:00.
    if (seconds >= 86400) {
        days += 1;
        seconds -= 86400;
    }
    const QDate day = QDate(1899, 12, 30).addDays(static_cast<qint64>(days));
    if (!day.isValid()) return std::nullopt;
    return QDateTime(day, QTime(0, 0).addSecs(static_cast<int>(seconds)));
}

namespace {
// The long time format without its time-zone part.
QString LongTimeFormat() {
    // Drops every unquoted 't' (the zone) but keeps the quote marks and quoted text: "HH:mm:ss t"
    // becomes "HH:mm:ss", once the trailing space is trimmed.
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    QString kept;
    bool quoted = false;
    for (const QChar c : format) {
        // A quote toggles the state before the check, so a 't' inside '...' is kept.
        if (c == QLatin1Char('\'')) quoted = !quoted;
        if (!quoted && c == QLatin1Char('t')) continue;
        kept += c;
    }
    return kept.trimmed();
}
}  // namespace

QString EventDateText(double date) {
    const auto moment = EventDateTime(date);
    return moment ? QLocale().toString(moment->date(), QLocale::ShortFormat) : QString();
}

QString EventTimeText(double date) {
    const auto moment = EventDateTime(date);
    return moment ? QLocale().toString(moment->time(), LongTimeFormat()) : QString();
}

QString HubSourceText(std::uint32_t id) {
    return id == 0 ? QStringLiteral("Zentor") : QStringLiteral("прибор №") + QString::number(id);
}

QString EventText(const TQoEventMsg& msg) { return QString::fromStdString(GetEventText(msg)); }

// Zero-padded on the left to two digits, with no upper limit: 10 gives "0A", and 0x1FF gives
// "1FF".
QString DeviceIDText(std::uint32_t id) { return QString::number(id, 16).toUpper().rightJustified(2, QLatin1Char('0')); }

// ---------------------------------------------------------------- the list

TQorEventListModel::TQorEventListModel(QObject* parent, const QStringList& columns, const QList<QIcon>& images)
    : QAbstractTableModel(parent), FColumns(columns), FImages(images) {}

// Rows are dropped with the columns, because their Texts were laid out for the old column set.
void TQorEventListModel::SetColumns(const QStringList& columns) {
    beginResetModel();
    FColumns = columns;
    FRows.clear();
    endResetModel();
}

void TQorEventListModel::SetRows(std::deque<TQorEventRow> rows) {
    beginResetModel();
    FRows = std::move(rows);
    endResetModel();
}

// Newest first: row 0 is the latest insert, and the deque makes the push to the front cheap.
void TQorEventListModel::InsertFirst(TQorEventRow row) {
    beginInsertRows(QModelIndex(), 0, 0);
    FRows.push_front(std::move(row));
    endInsertRows();
}

// An out-of-range row is ignored rather than raising.
void TQorEventListModel::RemoveRow(int row) {
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows(QModelIndex(), row, row);
    FRows.erase(FRows.begin() + row);
    endRemoveRows();
}

// Texts is offset by one from the columns, because column 0 comes from the category. A row with
// fewer texts than columns shows empty cells.
QString TQorEventListModel::Text(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return QString();
    const TQorEventRow& r = FRows[static_cast<std::size_t>(row)];
    if (column == 0) return EventCategoryCaption(r.Category);
    return column - 1 < r.Texts.size() ? r.Texts[column - 1] : QString();
}

int TQorEventListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TQorEventListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

// UserRole gives the record's place in the log, which stays fixed while rows shift through
// InsertFirst and RemoveRow.
QVariant TQorEventListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return QVariant();
    const TQorEventRow& r = FRows[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole: return Text(index.row(), index.column());
        case Qt::DecorationRole:
            // A picture is shown only in column 0 and only for a category from 1 up to the number
            // of images; any other value shows none.
            if (index.column() == 0 && r.Category >= 1 && r.Category <= FImages.size()) return FImages[r.Category - 1];
            return QVariant();
        case Qt::BackgroundRole:
            // Read at every paint, so switching the colours repaints at once.
            if (QorSettings.DrawColorEventLog)
                if (const auto color = EventCategoryColor(r.Category)) return *color;
            return QVariant();
        case Qt::UserRole: return r.Index;
        default: return QVariant();
    }
}

QVariant TQorEventListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < FColumns.size())
        return FColumns[section];
    // Every horizontal section is aligned left for any section number, not only the captioned
    // ones.
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return QAbstractTableModel::headerData(section, orientation, role);
}

TQorEventListView::TQorEventListView(QWidget* parent, const QString& name, const QStringList& columns,
                                     const QList<QIcon>& images)
    : QTableView(parent) {
    setObjectName(name);
    // The model is parented to the view, so it lives exactly as long as the view.
    FModel = new TQorEventListModel(this, columns, images);
    setModel(FModel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    setWordWrap(false);
    setIconSize(QSize(16, 16));
    setShowGrid(QorSettings.DrawEventLogGrid);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalHeader()->hide();
    // Every row the same height: a long log lays out at once.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The fixed height is the font's height plus 4 pixels, computed once here, so a later font
    // change does not resize the rows.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

// Widths are applied from column 0 upward; the stretched last column ignores any width given for
// it.
void TQorEventListView::SetColumnWidths(const QList<int>& widths) {
    for (int i = 0; i < widths.size(); ++i) setColumnWidth(i, widths[i]);
}

// ClearAndSelect with Rows makes this the only selected row and also the current one, which sets
// the keyboard focus row.
void TQorEventListView::SelectRow(int row) {
    if (row < 0 || row >= Count()) return;
    selectionModel()->setCurrentIndex(FModel->index(row, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Returns -1 when nothing is selected; with single selection, the first row is the only one.
int TQorEventListView::SelectedRow() const {
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// ---------------------------------------------------------------- the window frame

TQorEventListForm::TQorEventListForm(QWidget* owner, std::uint32_t ID, const QStringList& columns)
    : QWidget(owner), DevID(ID) {
    // Qt::Widget keeps the form a child widget rather than a top-level window, so it can be docked
    // into its parent.
    setWindowFlags(Qt::Widget);
    // With the attribute off, close() only hides the form and leaves the object alive.
    setAttribute(Qt::WA_DeleteOnClose, false);
    pnlFormCaption = new TQorCaptionPanel(this, QStringLiteral("pnlFormCaption"));
    pnlFormCaption->setFixedHeight(25);
    pnlFormCaption->OnClose = [this] { pnlFormCaptionClose(); };
    // Built before the list, because the list's model copies the picture list when it is made.
    ilImageList01 = EventCategoryImages();

    pabEventLogPopupActionBar = new QMenu(this);
    pabEventLogPopupActionBar->setObjectName(QStringLiteral("pabEventLogPopupActionBar"));
    N1 = pabEventLogPopupActionBar->addAction(QStringLiteral("Подсветка"));
    N1->setObjectName(QStringLiteral("N1"));
    N1->setCheckable(true);
    N2 = pabEventLogPopupActionBar->addAction(QStringLiteral("Сетка"));
    N2->setObjectName(QStringLiteral("N2"));
    N2->setCheckable(true);
    // The items run the main window's actions, which keep the settings.
    connect(N1, &QAction::triggered, this, [] {
        if (ShellWindow() != nullptr) ShellWindow()->TriggerAction(QStringLiteral("aDrawColorEventLog"));
    });
    connect(N2, &QAction::triggered, this, [] {
        if (ShellWindow() != nullptr) ShellWindow()->TriggerAction(QStringLiteral("aDrawEventLogGrid"));
    });
    // The check marks are refreshed from the settings every time the menu opens, since the main
    // window's actions may have changed them meanwhile.
    connect(pabEventLogPopupActionBar, &QMenu::aboutToShow, this, [this] { pabEventLogPopupActionBarPopup(); });

    gbxGroupBox01 = new QGroupBox(this);
    gbxGroupBox01->setObjectName(QStringLiteral("gbxGroupBox01"));
    Panel1 = new QWidget(gbxGroupBox01);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    lvListView = new TQorEventListView(Panel1, QStringLiteral("lvListView"), columns, ilImageList01);
    connect(lvListView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pabEventLogPopupActionBar->popup(lvListView->viewport()->mapToGlobal(at)); });

    auto* panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);
    panelLayout->addWidget(lvListView, 1);
    auto* boxLayout = new QVBoxLayout(gbxGroupBox01);
    boxLayout->setContentsMargins(4, 4, 4, 4);
    boxLayout->addWidget(Panel1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlFormCaption);
    layout->addWidget(gbxGroupBox01, 1);
}

void TQorEventListForm::FormResize() {
    // The last column fills the list (the header stretches it); asked again
    // here after every resize of the window.
    lvListView->horizontalHeader()->setStretchLastSection(true);
}

void TQorEventListForm::pnlFormCaptionClose() {
    // The docked form is closed through CloseChildForm so the module's current-form state follows;
    // any other instance just hides itself.
    if (CurrentChildForm == this) CloseChildForm();
    else close();
}

void TQorEventListForm::pabEventLogPopupActionBarPopup() {
    N1->setChecked(QorSettings.DrawColorEventLog);
    N2->setChecked(QorSettings.DrawEventLogGrid);
}

void TQorEventListForm::resizeEvent(QResizeEvent* event) {
    // The base handler runs first, so the new size is in place before the header is stretched.
    QWidget::resizeEvent(event);
    FormResize();
}
