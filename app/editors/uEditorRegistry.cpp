/*
 * Maps each device family to the function that builds its program editor. A compile-time check
 * ties this table to the family table, so the build fails if an edited family has no row or has
 * two. CreateProgramEditor takes the family from the device ID and calls that row's creator.
 */
#include "app/editors/uEditorRegistry.h"

#include "core/QoFamily.h"

#include <iterator>

namespace {

constexpr TQorEditorEntry kEditors[] = {
    {kFamilyPelna, &CreatePelnaProgramForm},
    {kFamilyVistor, &CreateVistorProgramForm},
    {kFamilyHub, &CreateQHubProgramForm},
};

// The family table says which families are edited; the registry holds
// exactly those, each once.
constexpr bool RegistryMatchesFamilyTable() {
    // Each row's family must be marked as edited and must appear once; the second loop then finds
    // a row for every edited family.
    for (const TQorEditorEntry& entry : kEditors) {
        if (!HasProgramEditorFamily(entry.Family)) return false;
        int rows = 0;
        for (const TQorEditorEntry& other : kEditors) rows += other.Family == entry.Family ? 1 : 0;
        if (rows != 1) return false;
    }
    for (const TQoFamilyTraits& traits : kQoFamilies) {
        if (!traits.ProgramEditor) continue;
        bool found = false;
        for (const TQorEditorEntry& entry : kEditors) found = found || entry.Family == traits.Family;
        if (!found) return false;
    }
    return true;
}
static_assert(RegistryMatchesFamilyTable(), "every family the family table edits has exactly one editor");

}  // namespace

const TQorEditorEntry* ProgramEditorEntry(std::uint8_t family) {
    // A linear scan; the static check leaves at most one match.
    for (const TQorEditorEntry& entry : kEditors)
        if (entry.Family == family) return &entry;
    return nullptr;
}

TQorProgramForm* CreateProgramEditor(QWidget* owner, std::uint32_t ID, std::uint8_t revision, TQoStream& stream) {
    const TQorEditorEntry* entry = ProgramEditorEntry(DeviceFamily(ID));
    return entry != nullptr ? entry->Create(owner, ID, revision, stream) : nullptr;
}
