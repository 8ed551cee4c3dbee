// Download speed of the boot tool against the boot-loader model: a 19,656-byte
// image (the size of the built-in image) of 64-byte and of 255-byte records.
// Prints records per second and the time per transaction beyond the model's own
// reply time (from a request's first byte to the end of its reply).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/BootPort.h"
#include "boot/BootTool.h"
#include "tests/sim/BootLoaderSim.h"

namespace {

constexpr std::size_t kImageSize = 19656;

// Builds the image as length-prefixed records: a count byte, then that many data bytes, filling
// exactly kImageSize bytes, with the last record cut short to fit. With 64, 302 records of 65
// bytes take 19,630 bytes, and a 25-byte record takes the last 26, so there are 303 records.
std::vector<std::uint8_t> MakeImage(std::size_t recordSize) {
    std::vector<std::uint8_t> image;
    image.reserve(kImageSize);
    while (image.size() < kImageSize) {
        // One byte of what is left goes to the record's own count byte.
        const std::size_t room = kImageSize - image.size() - 1;
        const std::size_t n = room < recordSize ? room : recordSize;
        image.push_back(static_cast<std::uint8_t>(n));
        for (std::size_t i = 0; i < n; ++i) image.push_back(static_cast<std::uint8_t>(image.size() * 31));
    }
    return image;
}

bool RunOnce(std::size_t recordSize, int round) {
    qorsim::TBootLoaderSim sim;
    if (!sim.Start()) {
        std::fprintf(stderr, "cannot start the boot-loader model\n");
        return false;
    }
    setenv("QOR_COM1", sim.LinkPath().c_str(), 1);
    TBootSerialPort port;
    TBootConsole console;
    // A silent console that never reports a key and never sleeps, so the timing covers only the
    // link.
    console.Write = [](std::string_view) {};
    console.KeyWaiting = [] { return false; };
    console.Sleep = [](int) {};
    TBootTool tool(port, console);
    if (!tool.OpenPort(1) || !tool.CheckDevice()) {
        std::fprintf(stderr, "no device\n");
        return false;
    }
    const std::vector<std::uint8_t> image = MakeImage(recordSize);
    // Counters are taken after the port is opened and checked, so the figures cover only the
    // download.
    const std::int64_t service0 = sim.ServiceMicros();
    const std::size_t answered0 = sim.AnsweredCount();
    const std::uint32_t transactions0 = tool.TransactionCount();
    const auto start = std::chrono::steady_clock::now();
    std::size_t records = 0;
    // Steps from one count byte to the next, so p moves by the record's length plus one.
    for (std::size_t p = 0; p < image.size(); p += image[p] + 1u, ++records) {
        if (!tool.WriteBlock(image[p], image.data() + p + 1)) {
            std::fprintf(stderr, "record %zu failed\n", records + 1);
            return false;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint32_t transactions = tool.TransactionCount() - transactions0;
    const double perTransactionUs = seconds * 1e6 / transactions;
    // The model's mean reply time per answered request during the download.
    const double serviceUs = static_cast<double>(sim.ServiceMicros() - service0) /
                             static_cast<double>(sim.AnsweredCount() - answered0);
    // Fails the round unless the model holds as many records as were sent.
    if (sim.Records().size() != records) {
        std::fprintf(stderr, "the device received %zu records of %zu\n", sim.Records().size(), records);
        return false;
    }
    std::printf(
        "%3zu-byte records, round %d: %zu records in %.3f s, %.0f records/s, %u transactions (%u failed), "
        "%.0f us per transaction, model %.0f us, beyond the model %.0f us%s\n",
        recordSize, round, records, seconds, records / seconds, transactions, tool.FailureCount(), perTransactionUs,
        serviceUs, perTransactionUs - serviceUs, perTransactionUs - serviceUs < 1000.0 ? "" : "  (over 1 ms)");
    unsetenv("QOR_COM1");
    return true;
}

}  // namespace

int main() {
    // Two record sizes, three rounds each, each round with a fresh model; the first failure ends
    // with exit code 1.
    for (const std::size_t size : {64u, 255u})
        for (int round = 1; round <= 3; ++round)
            if (!RunOnce(size, round)) return 1;
    return 0;
}
