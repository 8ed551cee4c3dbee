#pragma once
// What the event-log and live-monitoring windows share: the texts of a row
// (category caption, date, time, hub source), the category pictures and
// colours, the report-style list with its rows, and the frame of both windows
// (caption panel, group box, panel, list and its pop-up menu).
//
// Neither the list nor the windows ever pump events: a window is never freed
// under its own code.
#include "core/QoCommon.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QDateTime>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <optional>

class QGroupBox;
class QMenu;
class QAction;
class TQorCaptionPanel;

// ---------------------------------------------------------------- row texts

// "Тревога", "Неисправность", ... by category 1 to 6.
QString EventCategoryCaption(int category);
// The background of a row of that category when the lists are coloured;
// nothing for a notification (the list's own colour).
std::optional<QColor> EventCategoryColor(int category);
// The six category pictures, index = category - 1.
QList<QIcon> EventCategoryImages();

// A record's date in the short date format and its time in the long time
// format (without a time zone), of the program's locale. Empty for a date
// no calendar holds.
QString EventDateText(double date);
QString EventTimeText(double date);
// The moment as a date and time, rounded to the second; nothing for a date
// no calendar holds.
std::optional<QDateTime> EventDateTime(double date);

// The source column of a hub's log: the record's ID is the number of the
// hub's device; 0 is the hub itself, "Zentor".
QString HubSourceText(std::uint32_t id);
// The sentence of a record (the device's own codes), and the caption of a
// window's ID: hexadecimal, capitals, at least two digits.
QString EventText(const TQoEventMsg& msg);
QString DeviceIDText(std::uint32_t id);

// ---------------------------------------------------------------- the list

struct TQorEventRow {
    int Category = 6;
    QStringList Texts;  // the columns after the first (date, time, [source], message)
    int Index = -1;     // the record's place in the log
};

// The rows of an event list; the first column is the category's caption
// and picture, coloured by category while the setting says so.
class TQorEventListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TQorEventListModel(QObject* parent, const QStringList& columns, const QList<QIcon>& images);

    void SetColumns(const QStringList& columns);
    // Replaces every row in one go.
    void SetRows(std::deque<TQorEventRow> rows);
    void InsertFirst(TQorEventRow row);
    void RemoveRow(int row);
    const TQorEventRow& Row(int row) const { return FRows.at(static_cast<std::size_t>(row)); }
    QString Text(int row, int column) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList FColumns;
    QList<QIcon> FImages;
    std::deque<TQorEventRow> FRows;
};

// Report view: read-only, whole rows, no sorting by column, a pop-up menu,
// the last column filling the rest; the grid lines as the setting says.
class TQorEventListView : public QTableView {
    Q_OBJECT
public:
    TQorEventListView(QWidget* parent, const QString& name, const QStringList& columns, const QList<QIcon>& images);

    TQorEventListModel* Model() const { return FModel; }
    int Count() const { return FModel->rowCount(); }
    // Widths of every column but the last, which fills the list.
    void SetColumnWidths(const QList<int>& widths);
    void SelectRow(int row);
    int SelectedRow() const;

private:
    TQorEventListModel* FModel = nullptr;
};

// ---------------------------------------------------------------- the window frame

// The common frame of the two windows: a borderless window filling its
// parent with the caption panel on top and, in a group box, a panel with the
// list; the list's pop-up menu offers the main window's "Подсветка" and
// "Сетка".
class TQorEventListForm : public QWidget {
    Q_OBJECT
public:
    TQorEventListForm(QWidget* owner, std::uint32_t ID, const QStringList& columns);

    TQorCaptionPanel* pnlFormCaption = nullptr;
    QList<QIcon> ilImageList01;
    QMenu* pabEventLogPopupActionBar = nullptr;
    QAction* N1 = nullptr;
    QAction* N2 = nullptr;
    QGroupBox* gbxGroupBox01 = nullptr;
    QWidget* Panel1 = nullptr;
    TQorEventListView* lvListView = nullptr;

    std::uint32_t DevID = 0;

    // Callbacks.
    void FormResize();
    void pnlFormCaptionClose();
    void pabEventLogPopupActionBarPopup();

protected:
    void resizeEvent(QResizeEvent* event) override;
};
