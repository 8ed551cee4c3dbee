#pragma once
// The program editors by family. Each editor unit gives the creator of its
// window; the registry lists them against the family table, so the commands
// make an editor for a family without knowing any editor's class.
#include "core/QoStream.h"

#include <cstdint>

class QWidget;
class TQorProgramForm;

// Makes an editor window over a program stream as a program read leaves it
// (the family byte, then the image); the editor takes its own copy.
using TQorEditorCreator = TQorProgramForm* (*)(QWidget* owner, std::uint32_t ID, std::uint8_t revision,
                                               TQoStream& stream);

struct TQorEditorEntry {
    std::uint8_t Family = 0;
    TQorEditorCreator Create = nullptr;
};

// The creators the editor units define (app/editors/<model>/).
TQorProgramForm* CreatePelnaProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream);
TQorProgramForm* CreateVistorProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream);
TQorProgramForm* CreateQHubProgramForm(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream);

// The registry's row of a family, or nullptr when it has no editor.
const TQorEditorEntry* ProgramEditorEntry(std::uint8_t family);

// The editor of the family that `ID` names, or nullptr when it has none.
TQorProgramForm* CreateProgramEditor(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream);
