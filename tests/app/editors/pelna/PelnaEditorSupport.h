#pragma once
// The Pelna program editor under test: made from an image the test shapes,
// shown offscreen and driven by object name.
#include "editors/EditorTestSupport.h"
#include "app/editors/pelna/uPelnaProgramForm.h"
#include "core/QoMemoryMap.h"

#include <QTest>

#include <memory>
#include <utility>
#include <vector>

// IDs of the three variants (bits 20 to 23): 6, 4 and 2 loops.
inline constexpr std::uint32_t kPelna6Loops = 0x10012345;
inline constexpr std::uint32_t kPelna4Loops = 0x10212345;
inline constexpr std::uint32_t kPelna2Loops = 0x10312345;

// A program stream as a program read leaves it: the family byte, then the image.
inline TQoMemoryStream PelnaProgramStream(std::uint32_t id, std::uint8_t revision, const TImagePatch& patch = {}) {
    return ProgramStreamOf(kPelnaFamilyByte, PelnaImageSize(revision, DeviceVariantOfID(id)), patch);
}

class PelnaEditorTest : public ProgramEditorTest<TfrmPelnaProgramForm> {
protected:
    // Creates the editor over an all-zero image with `patch` applied and
    // shows it as the active window.
    void Open(std::uint32_t id, std::uint8_t revision, const TImagePatch& patch = {}) {
        TQoMemoryStream stream = PelnaProgramStream(id, revision, patch);
        Show(id, revision, stream);
    }
};
