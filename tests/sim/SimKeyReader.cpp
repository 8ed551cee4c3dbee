// The key reader model and its qosim kind "keyreader".
#include "tests/sim/SimKeyReader.h"

#include "tests/sim/SimLink.h"

namespace qorsim {

std::optional<Bytes> KeyReaderModel::Handle(const Bytes& request) {
    // Only single-byte requests are served: identification or "last key"; anything else gets no
    // reply.
    if (request.size() != 1) return std::nullopt;
    if (request[0] == 1) return IdentityReply(FID, FUpgrade);
    if (request[0] != kLastKeyCommand) return std::nullopt;
    // The lock matters because PresentKey and RemoveKey may be called from another thread while
    // the line thread serves requests.
    std::lock_guard lock(FLock);
    Bytes reply{kLastKeyCommand};
    reply.insert(reply.end(), FKey.begin(), FKey.end());
    // The key is cleared only after it has been copied into the reply, so a touch is reported
    // once, while a held key keeps being reported.
    if (!FHeld) FKey.fill(0);
    ++FReads;
    return reply;
}

void KeyReaderModel::PresentKey(const Key& key, bool hold) {
    std::lock_guard lock(FLock);
    FKey = key;
    FHeld = hold;
}

void KeyReaderModel::RemoveKey() {
    std::lock_guard lock(FLock);
    FKey.fill(0);
    FHeld = false;
}

std::size_t KeyReaderModel::KeyReads() const {
    std::lock_guard lock(FLock);
    return FReads;
}

namespace {

// Two hex digits per byte, high digit first, either case: "0A" gives byte 0x0A; any other length
// or character fails.
bool ParseKey(const std::string& text, KeyReaderModel::Key& key) {
    if (text.size() != 14) return false;
    for (std::size_t i = 0; i < 7; ++i) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            value = value * 16 + digit;
        }
        key[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

std::unique_ptr<SimRunner> StartKeyReader(const SimArgs& args, std::string& error) {
    // No transport option here: this kind always runs on a pseudo-terminal.
    if (!OnlyOptions(args, {"id", "upgrade", "key"}, error)) return nullptr;
    std::uint32_t id = 0, upgrade = 0;
    if (!args.Number("id", KeyReaderModel::kDefaultID, 0xFFFFFFFF, id, error) ||
        !args.Number("upgrade", 1, 255, upgrade, error))
        return nullptr;
    auto model = std::make_shared<KeyReaderModel>(id, static_cast<std::uint8_t>(upgrade));
    if (args.Has("key")) {
        KeyReaderModel::Key key{};
        if (!ParseKey(args.Text("key"), key)) {
            error = "--key: not 14 hexadecimal digits";
            return nullptr;
        }
        // A key given on the command line is held, so every read reports it.
        model->PresentKey(key, true);
    }
    auto sim = std::make_unique<LinkSim>();
    if (!sim->Ok()) {
        error = "cannot create a pseudo-terminal";
        return nullptr;
    }
    sim->Add(model);
    return sim;
}

}  // namespace

SimKind KeyReaderKind() {
    return {"keyreader", "[--id N] [--upgrade N] [--key HEX14]  the touch-key reader; --key keeps that key on it",
            &StartKeyReader};
}

}  // namespace qorsim
