#pragma once
// Building blocks shared by the small dialogs: the named components made the
// same way everywhere, and the layout of the code dialogs.
#include "app/uInputRules.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QList>
#include <QPair>
#include <QPushButton>
#include <QWidget>

class QDialog;

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption);
QGroupBox* MakeGroupBox(QWidget* parent, const QString& name);
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& caption);
// The bold caption strip at the top of a dialog.
QFrame* MakeCaptionPanel(QWidget* parent, const QString& name);
QLabel* MakeCaptionLabel(QFrame* panel, const QString& name, const QString& caption);
// A master-code entry: capitals only, shown as "*", pasted text through the typing rule.
TQorKeyPressEdit* MakeCodeEdit(QWidget* parent, const QString& name);

// Caption strip, then the group box holding label/field rows, then the buttons
// (right-aligned); fixed size.
void LayOutCodeDialog(QDialog* dialog, QFrame* captionPanel, QGroupBox* group,
                      const QList<QPair<QWidget*, QWidget*>>& rows, QPushButton* first, QPushButton* second);
