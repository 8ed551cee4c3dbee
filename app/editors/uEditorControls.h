#pragma once
// Controls the program editors are built from: the caption panel of a docked
// window, an up-down that steps a numeric edit, a list of tickable items, and
// a model-based list view whose rows the editor may refuse to leave.
//
// The list view keeps its texts in a plain table model and paints only the
// rows on screen, so a list of thousands of keys fills and scrolls at once.
#include <QAbstractTableModel>
#include <QFrame>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QStringList>
#include <QToolButton>
#include <QTreeView>
#include <QValidator>

#include <cstdint>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLineEdit;

// Named components made the same way on every editor page.
QGroupBox* MakeTitledGroup(QWidget* parent, const QString& name, const QString& title);
QCheckBox* MakeCheckBox(QWidget* parent, const QString& name, const QString& caption);
// A drop-down list of fixed items; nothing can be typed into it.
QComboBox* MakeComboBox(QWidget* parent, const QString& name, const QStringList& items);
// One row of a grid: a label, a field and, when given, its up-down.
void AddGridRow(QGridLayout* grid, int row, QWidget* label, QWidget* field, QWidget* upDown = nullptr);

// The caption strip at the top of a docked window with its close button.
class TQorCaptionPanel : public QFrame {
    Q_OBJECT
public:
    explicit TQorCaptionPanel(QWidget* parent, const QString& name);

    QString Caption() const;
    void SetCaption(const QString& caption);

    QToolButton* btnClose = nullptr;
    std::function<void()> OnClose;

private:
    QLabel* FLabel = nullptr;
};

// An up-down: two arrow buttons beside a numeric edit. Attached to an edit
// (Associate), a click takes the edit's number when it is one in range, steps
// it within Min..Max and writes it back. OnClick runs after every click (the
// up-down of an unattached edit does all its work there). The buttons never
// take the keyboard focus, so the edit is not left by a click.
class TQorUpDown : public QWidget {
    Q_OBJECT
public:
    explicit TQorUpDown(QWidget* parent, const QString& name);

    int Min() const { return FMin; }
    int Max() const { return FMax; }
    void SetRange(int min, int max);
    int Position() const { return FPosition; }
    // The number the attached edit shows when it is a whole number in
    // Min..Max (typed but not yet checked), else Position.
    int Value() const;
    // Clamped to Min..Max; an attached edit shows the new position.
    void SetPosition(int position);
    QLineEdit* Associate() const { return FAssociate; }
    void SetAssociate(QLineEdit* edit);
    // What a click on the up (true) or down (false) arrow does.
    void Click(bool up);

    QToolButton* btnUp = nullptr;
    QToolButton* btnDown = nullptr;
    std::function<void(bool up)> OnClick;

private:
    int FMin = 0;
    int FMax = 100;
    int FPosition = 0;
    QLineEdit* FAssociate = nullptr;
};

// A list of items with check boxes. OnClickCheck runs when the user ticks or
// clears an item (a click, the space bar, the "tick all" menu items, the
// numeric pad's plus and minus keys), never when the program sets them.
class TQorCheckListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TQorCheckListBox(QWidget* parent, const QString& name);

    void AddItem(const QString& text);
    int Count() const { return count(); }
    bool Checked(int index) const;
    void SetChecked(int index, bool checked);
    // Bit i for item i, over the first `count` items (at most 64).
    std::uint64_t CheckedMask(int count) const;
    void SetCheckedMask(std::uint64_t mask, int count);
    // Ticks or clears every item, as the user would, and runs OnClickCheck.
    void CheckAll(bool checked);
    void DeleteItem(int index);

    std::function<void()> OnClickCheck;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool FSetting = false;
};

// The texts of a list view: one row per item, one text per column.
class TQorListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TQorListModel(QObject* parent);

    void SetColumns(const QStringList& captions);
    QStringList Columns() const { return FColumns; }
    // Replaces every row at once.
    void SetRows(std::vector<QStringList> rows);
    QString Text(int row, int column) const;
    void SetText(int row, int column, const QString& text);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList FColumns;
    std::vector<QStringList> FRows;
};

// A selection model that asks before the current row changes. While
// ProgramSelecting is set every change passes (the editor selecting a row
// itself).
class TQorVetoSelectionModel : public QItemSelectionModel {
    Q_OBJECT
public:
    explicit TQorVetoSelectionModel(QAbstractItemModel* model, QObject* parent);

    std::function<bool()> OnChanging;
    bool ProgramSelecting = false;

    void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override;
    void select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override;
    void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override;

private:
    bool Allowed(int row) const;
};

// The report-style list view of an editor page. Odd rows are painted in the
// editor's row colour; the current row stays marked with the highlight colours
// even while the list has no selection.
class TQorListView : public QTreeView {
    Q_OBJECT
public:
    explicit TQorListView(QWidget* parent, const QString& name);

    TQorListModel* Model() const { return FModel; }
    // The row the user or the program selected last, or -1.
    int ItemIndex() const;
    // Selects a row from the program: no OnChanging is asked.
    void SelectRow(int row);
    // Every column but the last as wide as its texts (the rows on screen).
    void FitColumns();

    // Asked before the user moves to another row; false keeps the row.
    std::function<bool()> OnChanging;
    // The user (or SelectRow) made `row` the selected row.
    std::function<void(int row)> OnSelectItem;
    // Key presses with Ctrl held ("C", "V") go here first; true = handled.
    std::function<bool(QKeyEvent*)> OnHotKey;

    static QColor OddRowColor();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TQorListModel* FModel = nullptr;
    TQorVetoSelectionModel* FSelection = nullptr;
};

// Turns everything typed or pasted into capitals (or small letters).
class TQorCaseValidator : public QValidator {
    Q_OBJECT
public:
    TQorCaseValidator(QObject* parent, bool upper) : QValidator(parent), FUpper(upper) {}
    State validate(QString& input, int& pos) const override;

private:
    bool FUpper;
};
