// Time of the Pelna program editor's work on the large panel (6223 user
// keys): creating the window from a program stream (every page filled), a
// refill as after loading a program, moving between the first and the last
// key with a commit each time, and the uniqueness scan of a key code over the
// three key lists. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
//
//   bench_pelna_editor [rounds]
#include "app/editors/pelna/uPelnaProgramForm.h"
#include "core/QoMemoryMap.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::uint32_t id = 0x10012345;  // 6 loops
    const std::uint8_t revision = 7;
    std::vector<std::uint8_t> bytes(1 + PelnaImageSize(revision, DeviceVariantOfID(id)), 0);
    bytes[0] = kPelnaFamilyByte;
    for (std::size_t k = 0; k < 6223; ++k) {  // every key set, so every row has a code to show
        const std::size_t at = 1 +
                               *PelnaUserKeyOffset(revision, DeviceVariantOfID(id), static_cast<std::uint32_t>(k + 1));
        bytes[at] = static_cast<std::uint8_t>('1' + k % 9);
        bytes[at + 1] = static_cast<std::uint8_t>('0' + k / 1000 % 10);
        bytes[at + 2] = static_cast<std::uint8_t>('0' + k / 10 % 100 % 10);
        bytes[at + 3] = static_cast<std::uint8_t>('0' + k % 10);
    }

    double create = 0, refill = 0, move = 0, scan = 0;
    for (int r = 0; r < rounds; ++r) {
        TQoMemoryStream stream(bytes);
        auto start = Clock::now();
        auto form = std::make_unique<TfrmPelnaProgramForm>(nullptr, id, revision, stream);
        create += Millis(start);
        form->resize(1100, 760);
        form->show();
        QCoreApplication::processEvents();

        start = Clock::now();
        form->RefreshData();
        refill += Millis(start);

        form->dtDockTabSet->setCurrentIndex(6);
        start = Clock::now();
        for (int i = 0; i < 100; ++i) {
            form->lvUserKeysList->SelectRow(6222);
            form->lvUserKeysList->SelectRow(0);
        }
        move += Millis(start) / 200;

        start = Clock::now();
        for (int i = 0; i < 100; ++i) form->IsKeyCodeUnique(QStringLiteral("9999999"));
        scan += Millis(start) / 100;
    }
    std::printf("Pelna editor, 6223 user keys, %d rounds (mean):\n", rounds);
    std::printf("  create from the stream  %8.2f ms\n", create / rounds);
    std::printf("  refill every page       %8.2f ms\n", refill / rounds);
    std::printf("  change the current key  %8.3f ms\n", move / rounds);
    std::printf("  uniqueness scan         %8.3f ms\n", scan / rounds);
    return 0;
}
