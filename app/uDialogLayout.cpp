/*
 * Factory functions that each create a widget under the given parent, which then owns it, and give
 * it the object name it is found by later. LayOutCodeDialog stacks a caption strip, a form of
 * label/field rows and a right-aligned button row into a fixed-size dialog.
 */
#include "app/uDialogLayout.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    // Not auto-default, so a button that gains focus does not become the one Enter presses.
    button->setAutoDefault(false);
    button->setMinimumWidth(75);
    return button;
}

QGroupBox* MakeGroupBox(QWidget* parent, const QString& name) {
    auto* group = new QGroupBox(parent);
    group->setObjectName(name);
    return group;
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& caption) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    return label;
}

QFrame* MakeCaptionPanel(QWidget* parent, const QString& name) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setAutoFillBackground(true);
    QPalette pal = panel->palette();
    // The strip is filled with the palette's Base colour, the background of edits, instead of the
    // window colour.
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));
    panel->setPalette(pal);
    return panel;
}

QLabel* MakeCaptionLabel(QFrame* panel, const QString& name, const QString& caption) {
    auto* label = new QLabel(caption, panel);
    label->setObjectName(name);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    // Gives the panel its one layout, so call this once per panel.
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(label);
    return label;
}

TQorKeyPressEdit* MakeCodeEdit(QWidget* parent, const QString& name) {
    auto* edit = new TQorKeyPressEdit(parent);
    edit->setObjectName(name);
    edit->setEchoMode(QLineEdit::Password);
    // The mask character comes from the style (a dot in most); the code
    // fields show "*".
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    // The rule itself is not set here; until a caller sets OnKeyPress, the edit types like a plain
    // line edit.
    edit->PasteThroughKeyPress = true;
    edit->setAcceptDrops(false);
    edit->setMinimumWidth(150);
    return edit;
}

void LayOutCodeDialog(QDialog* dialog, QFrame* captionPanel, QGroupBox* group,
                      const QList<QPair<QWidget*, QWidget*>>& rows, QPushButton* first, QPushButton* second) {
    auto* form = new QFormLayout(group);
    for (const auto& row : rows) form->addRow(row.first, row.second);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    if (first != nullptr) buttons->addWidget(first);
    if (second != nullptr) buttons->addWidget(second);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(captionPanel);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // The dialog takes its layout's size hint and cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
