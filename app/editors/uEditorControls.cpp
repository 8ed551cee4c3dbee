/*
 * Builds the small widgets the editor pages are made of, plus helpers that name them and lay them
 * out. Each class reports user actions through std::function members, and each is tested before it
 * is called, so an owner may leave any of them unset or clear it later. TQorCheckListBox and
 * TQorVetoSelectionModel each keep a flag that is set while the program itself changes items or
 * the selection, so their callbacks react only to the user. TQorListView owns one TQorListModel
 * and one TQorVetoSelectionModel. The model holds the texts, the selection model asks OnChanging
 * before the row moves, and a delegate paints the odd rows and the current row.
 */
#include "app/editors/uEditorControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

// ---------------------------------------------------------------- named components

QGroupBox* MakeTitledGroup(QWidget* parent, const QString& name, const QString& title) {
    auto* group = new QGroupBox(title, parent);
    group->setObjectName(name);
    return group;
}

QCheckBox* MakeCheckBox(QWidget* parent, const QString& name, const QString& caption) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    return box;
}

QComboBox* MakeComboBox(QWidget* parent, const QString& name, const QStringList& items) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->setEditable(false);
    box->addItems(items);
    return box;
}

// Column 0 takes the label and column 1 the field. A null label or field leaves that cell empty,
// so a row may carry only one of them.
void AddGridRow(QGridLayout* grid, int row, QWidget* label, QWidget* field, QWidget* upDown) {
    if (label != nullptr) grid->addWidget(label, row, 0);
    if (upDown == nullptr) {
        if (field != nullptr) grid->addWidget(field, row, 1);
        return;
    }
    // The up-down sits right beside its edit.
    auto* pair = new QHBoxLayout();
    // Spacing 0 keeps the edit and the arrows touching, and the stretch after them takes the
    // cell's spare width.
    pair->setSpacing(0);
    if (field != nullptr) pair->addWidget(field);
    pair->addWidget(upDown);
    pair->addStretch(1);
    grid->addLayout(pair, row, 1);
}

// ---------------------------------------------------------------- caption panel

TQorCaptionPanel::TQorCaptionPanel(QWidget* parent, const QString& name) : QFrame(parent) {
    setObjectName(name);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    FLabel = new QLabel(this);
    FLabel->setObjectName(name + QStringLiteral("Caption"));
    // The caption uses the label's own font made bold, so it keeps the size and family the label
    // would have had.
    QFont bold = FLabel->font();
    bold.setBold(true);
    FLabel->setFont(bold);
    btnClose = new QToolButton(this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    btnClose->setAutoRaise(true);
    // The close button takes no focus, so clicking it does not move the focus out of the editor's
    // controls.
    btnClose->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 2, 2);
    layout->addWidget(FLabel, 1);
    layout->addWidget(btnClose);
    // A click runs OnClose only when one is set, so clearing OnClose cuts the panel off from its
    // owner.
    connect(btnClose, &QToolButton::clicked, this, [this] {
        if (OnClose) OnClose();
    });
}

QString TQorCaptionPanel::Caption() const { return FLabel->text(); }

void TQorCaptionPanel::SetCaption(const QString& caption) { FLabel->setText(caption); }

// ---------------------------------------------------------------- up-down

TQorUpDown::TQorUpDown(QWidget* parent, const QString& name) : QWidget(parent) {
    setObjectName(name);
    btnUp = new QToolButton(this);
    btnUp->setObjectName(QStringLiteral("btnUp"));
    btnUp->setArrowType(Qt::UpArrow);
    btnDown = new QToolButton(this);
    btnDown->setObjectName(QStringLiteral("btnDown"));
    btnDown->setArrowType(Qt::DownArrow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Both arrows take no focus, so the edit keeps the keyboard. Each is 16 by 11, stacked with no
    // spacing into a 16-wide strip. Auto-repeat means that holding an arrow keeps sending clicks.
    for (QToolButton* b : {btnUp, btnDown}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedSize(16, 11);
        b->setAutoRepeat(true);
        layout->addWidget(b);
    }
    setFixedWidth(16);
    connect(btnUp, &QToolButton::clicked, this, [this] { Click(true); });
    connect(btnDown, &QToolButton::clicked, this, [this] { Click(false); });
}

void TQorUpDown::SetRange(int min, int max) {
    FMin = min;
    // A max below min collapses the range to min: SetRange(5, 2) gives 5..5. The position is then
    // clamped again and an attached edit is rewritten.
    FMax = max < min ? min : max;
    SetPosition(FPosition);
}

void TQorUpDown::SetPosition(int position) {
    // With 0..100, a position of 120 becomes 100 and -3 becomes 0. The attached edit is
    // overwritten even when the position does not change.
    FPosition = position < FMin ? FMin : (position > FMax ? FMax : position);
    if (FAssociate != nullptr) FAssociate->setText(QString::number(FPosition));
}

// Reads the edit without changing anything. Only plain digits are taken, and at most nine, so the
// number fits an int. With 0..100, "042" gives 42, while "-5", "12a", "", "1234567890" and "250"
// all give Position.
int TQorUpDown::Value() const {
    if (FAssociate == nullptr) return FPosition;
    const QString text = FAssociate->text();
    if (text.isEmpty() || text.size() > 9) return FPosition;
    for (const QChar c : text)
        if (c.unicode() < u'0' || c.unicode() > u'9') return FPosition;
    const int typed = text.toInt();
    return typed >= FMin && typed <= FMax ? typed : FPosition;
}

// The edit shows the current position at once; passing nullptr detaches it and keeps the position.
void TQorUpDown::SetAssociate(QLineEdit* edit) {
    FAssociate = edit;
    SetPosition(FPosition);
}

// A base-10 number typed in the edit becomes the position first if it lies in range; otherwise the
// step starts from Position. The step is clamped, so with 0..10 and "10" typed, an up click leaves
// 10. Without an edit only OnClick runs.
void TQorUpDown::Click(bool up) {
    if (FAssociate != nullptr) {
        bool ok = false;
        const int typed = FAssociate->text().toInt(&ok, 10);
        if (ok && typed >= FMin && typed <= FMax) FPosition = typed;
        SetPosition(up ? FPosition + 1 : FPosition - 1);
    }
    if (OnClick) OnClick(up);
}

// ---------------------------------------------------------------- check-list box

TQorCheckListBox::TQorCheckListBox(QWidget* parent, const QString& name) : QListWidget(parent) {
    setObjectName(name);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // itemChanged also fires for check states set by code. FSetting is raised around the program's
    // own changes so that OnClickCheck sees only the user's.
    connect(this, &QListWidget::itemChanged, this, [this](QListWidgetItem*) {
        if (!FSetting && OnClickCheck) OnClickCheck();
    });
}

void TQorCheckListBox::AddItem(const QString& text) {
    FSetting = true;
    auto* item = new QListWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    addItem(item);
    FSetting = false;
}

// An index out of range, where item returns nullptr, counts as unchecked.
bool TQorCheckListBox::Checked(int index) const {
    const QListWidgetItem* it = item(index);
    return it != nullptr && it->checkState() == Qt::Checked;
}

void TQorCheckListBox::SetChecked(int index, bool checked) {
    QListWidgetItem* it = item(index);
    if (it == nullptr) return;
    FSetting = true;
    it->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    FSetting = false;
}

// The loop stops at 64 so the shift stays inside the word, and missing items read as unchecked.
// With items 0 and 2 ticked and count 3, the mask is binary 101, which is 5.
std::uint64_t TQorCheckListBox::CheckedMask(int count) const {
    std::uint64_t mask = 0;
    for (int i = 0; i < count && i < 64; ++i)
        if (Checked(i)) mask |= std::uint64_t{1} << i;
    return mask;
}

void TQorCheckListBox::SetCheckedMask(std::uint64_t mask, int count) {
    // Each bit ticks or clears its item without a callback; bits beyond the list's items are
    // dropped.
    for (int i = 0; i < count && i < 64; ++i) SetChecked(i, ((mask >> i) & 1u) != 0);
}

void TQorCheckListBox::CheckAll(bool checked) {
    // Items are set without callbacks, then OnClickCheck runs once, not once per item.
    for (int i = 0; i < count(); ++i) SetChecked(i, checked);
    if (OnClickCheck) OnClickCheck();
}

void TQorCheckListBox::DeleteItem(int index) {
    if (index < 0 || index >= count()) return;
    FSetting = true;
    // takeItem hands the removed item back, so it is deleted here; a bad index does nothing.
    delete takeItem(index);
    FSetting = false;
}

void TQorCheckListBox::keyPressEvent(QKeyEvent* event) {
    // Only the numeric pad's plus and minus tick or clear all items; any other key goes to the
    // list.
    if (event->modifiers().testFlag(Qt::KeypadModifier) &&
        (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Minus)) {
        CheckAll(event->key() == Qt::Key_Plus);
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- list model

TQorListModel::TQorListModel(QObject* parent) : QAbstractTableModel(parent) {}

void TQorListModel::SetColumns(const QStringList& captions) {
    // The reset makes views read everything again. Each row is padded with empty texts or cut to
    // the new column count, so every row has exactly one text per column.
    beginResetModel();
    FColumns = captions;
    for (QStringList& row : FRows) {
        while (row.size() < FColumns.size()) row.append(QString());
        while (row.size() > FColumns.size()) row.removeLast();
    }
    endResetModel();
}

void TQorListModel::SetRows(std::vector<QStringList> rows) {
    beginResetModel();
    FRows = std::move(rows);
    // Same rule as SetColumns: with three columns, {"A"} becomes {"A","",""}, and a row of five
    // texts loses its last two.
    for (QStringList& row : FRows) {
        while (row.size() < FColumns.size()) row.append(QString());
        while (row.size() > FColumns.size()) row.removeLast();
    }
    endResetModel();
}

QString TQorListModel::Text(int row, int column) const {
    // Cells out of range read as empty; the padding rule keeps at() in range for every valid
    // column.
    if (row < 0 || row >= static_cast<int>(FRows.size()) || column < 0 || column >= FColumns.size()) return {};
    return FRows[static_cast<std::size_t>(row)].at(column);
}

void TQorListModel::SetText(int row, int column, const QString& text) {
    if (row < 0 || row >= static_cast<int>(FRows.size()) || column < 0 || column >= FColumns.size()) return;
    QString& cell = FRows[static_cast<std::size_t>(row)][column];
    // An unchanged text emits nothing; otherwise only this one cell is reported as changed.
    if (cell == text) return;
    cell = text;
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at, {Qt::DisplayRole});
}

int TQorListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TQorListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : FColumns.size(); }

QVariant TQorListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return Text(index.row(), index.column());
}

QVariant TQorListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= FColumns.size())
        return {};
    return FColumns.at(section);
}

// ---------------------------------------------------------------- selection veto

TQorVetoSelectionModel::TQorVetoSelectionModel(QAbstractItemModel* model, QObject* parent)
    : QItemSelectionModel(model, parent) {}

bool TQorVetoSelectionModel::Allowed(int row) const {
    // Passes without asking while the program selects, when there is no OnChanging, or when the
    // row is already current. A Clear asks with -1, which passes only when there is no current
    // index.
    if (ProgramSelecting || !OnChanging) return true;
    if (row == currentIndex().row()) return true;
    return OnChanging();
}

void TQorVetoSelectionModel::setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) {
    // A refused move never reaches the base class, so the current index, the selection and
    // currentRowChanged all stay untouched.
    if (!Allowed(index.row())) return;
    QItemSelectionModel::setCurrentIndex(index, command);
}

void TQorVetoSelectionModel::select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) {
    if (index.isValid() && !Allowed(index.row())) return;
    QItemSelectionModel::select(index, command);
}

void TQorVetoSelectionModel::select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) {
    // A selection is judged by the top row of its first range. An empty one asks only when it
    // would clear.
    if (!selection.isEmpty() && !selection.first().indexes().isEmpty()) {
        if (!Allowed(selection.first().top())) return;
    } else if (command.testFlag(QItemSelectionModel::Clear) && !Allowed(-1)) {
        return;
    }
    QItemSelectionModel::select(selection, command);
}

// ---------------------------------------------------------------- list view

namespace {

// Odd rows on the row colour; the current row marked while nothing is selected.
class TQorListDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // Rows 1, 3, 5 and so on get the row colour. While nothing is selected, the current row is
        // drawn as a selected, active row.
        if (index.row() % 2 == 1) option->backgroundBrush = TQorListView::OddRowColor();
        const auto* view = qobject_cast<const QAbstractItemView*>(option->widget);
        if (view != nullptr && view->selectionModel() != nullptr && !view->selectionModel()->hasSelection() &&
            view->currentIndex().isValid() && view->currentIndex().row() == index.row()) {
            option->state |= QStyle::State_Selected | QStyle::State_Active;
        }
    }
};

}  // namespace

TQorListView::TQorListView(QWidget* parent, const QString& name) : QTreeView(parent) {
    setObjectName(name);
    FModel = new TQorListModel(this);
    setModel(FModel);
    // The selection model must be built over the model already set; it then replaces the view's
    // default one.
    FSelection = new TQorVetoSelectionModel(FModel, this);
    setSelectionModel(FSelection);
    // The view's OnChanging is read at each call, so it may be set later; with none set, every
    // move passes.
    FSelection->OnChanging = [this] { return !OnChanging || OnChanging(); };
    setItemDelegate(new TQorListDelegate(this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The last column fills the rest of the width, which is why FitColumns skips it.
    header()->setStretchLastSection(true);
    header()->setSectionsMovable(false);
    // OnSelectItem runs only when the current row really changes, for the user and for SelectRow
    // alike, and never for an invalid index.
    connect(FSelection, &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                if (current.isValid() && OnSelectItem) OnSelectItem(current.row());
            });
}

QColor TQorListView::OddRowColor() {
    // 0xF4F1D6 in the blue-green-red order of the panel software's colours.
    return QColor(0xD6, 0xF1, 0xF4);
}

int TQorListView::ItemIndex() const {
    // The first selected row wins; with none selected the current row counts, and -1 means neither
    // exists.
    const QModelIndexList rows = FSelection->selectedRows();
    if (!rows.isEmpty()) return rows.first().row();
    return currentIndex().isValid() ? currentIndex().row() : -1;
}

void TQorListView::SelectRow(int row) {
    if (row < 0 || row >= FModel->rowCount()) return;
    // The flag is raised only around this call, so OnChanging is not asked here but user moves are
    // still checked.
    FSelection->ProgramSelecting = true;
    FSelection->setCurrentIndex(FModel->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    FSelection->ProgramSelecting = false;
    scrollTo(FModel->index(row, 0));
}

void TQorListView::FitColumns() {
    for (int column = 0; column + 1 < FModel->columnCount(); ++column) resizeColumnToContents(column);
}

void TQorListView::keyPressEvent(QKeyEvent* event) {
    // With Ctrl held, a true from OnHotKey uses the key up; otherwise the tree view handles it.
    if (event->modifiers().testFlag(Qt::ControlModifier) && OnHotKey && OnHotKey(event)) {
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

// ---------------------------------------------------------------- case validator

QValidator::State TQorCaseValidator::validate(QString& input, int&) const {
    // The text is rewritten in place and always accepted, so nothing is refused; the cursor
    // position is untouched.
    input = FUpper ? input.toUpper() : input.toLower();
    return Acceptable;
}
