/*
 * Builds and checks the Sedra hub's framed packets, builds node commands and reads their replies,
 * decodes firmware bytes and splits poll replies into records. A request goes out through
 * BuildSedraPacket. A reply is read in one of two ways: through ParseSedraReply when it sits whole
 * in one buffer, or through CheckSedraReplyHeader and then CheckSedraReplyBody when the header is
 * read first. Both ways are checked against the request's packet number. Nothing is kept between
 * calls: the caller holds the packet and command numbers and advances commands with
 * NextSedraCmdNum.
 */
#include "receivers/sedra/QoSedraPacket.h"

#include <chrono>

std::uint8_t SedraSum(const std::uint8_t* bytes, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    // The sum wraps modulo 256: bytes 0xFF and 0x02 give 0x01.
    return static_cast<std::uint8_t>(sum);
}

TSedraBytes BuildSedraPacket(std::uint8_t packNum, const std::uint8_t* data, std::size_t len) {
    if (len > kSedraMaxRequestData) return {};
    TSedraBytes p;
    p.reserve(len + 4);
    p.push_back(kSedraPacketStart);
    p.push_back(static_cast<std::uint8_t>(len + 2));
    p.push_back(packNum);
    p.insert(p.end(), data, data + len);
    // Summing from p[1] covers L, the number and the data (len + 2 bytes) but not the start byte.
    p.push_back(SedraSum(p.data() + 1, len + 2));
    return p;
}

TSedraPacketCheck CheckSedraReplyHeader(const std::uint8_t* head, std::uint8_t packNum, std::size_t bufSize,
                                        std::size_t& dataLen) {
    if (head[0] != kSedraPacketStart) return TSedraPacketCheck::BadStart;
    if (head[2] != packNum) return TSedraPacketCheck::BadNumber;
    // head[1] - 2 is taken in int, so L of 0 or 1 is rejected first rather than turning negative
    // into a huge size.
    if (head[1] < 2 || static_cast<std::size_t>(head[1] - 2) > bufSize) return TSedraPacketCheck::BadLength;
    dataLen = static_cast<std::size_t>(head[1] - 2);
    return TSedraPacketCheck::Ok;
}

TSedraPacketCheck CheckSedraReplyBody(std::uint8_t l, std::uint8_t packNum, const std::uint8_t* body) {
    const std::size_t dataLen = l >= 2 ? static_cast<std::size_t>(l - 2) : 0;
    // body must hold dataLen + 1 bytes: the sum byte sits right after the data and is compared
    // with the 8-bit sum of L, the number and the data.
    const unsigned sum = l + packNum + SedraSum(body, dataLen);
    return static_cast<std::uint8_t>(sum) == body[dataLen] ? TSedraPacketCheck::Ok : TSedraPacketCheck::BadSum;
}

TSedraPacketCheck ParseSedraReply(const std::uint8_t* bytes, std::size_t n, std::uint8_t packNum, std::size_t bufSize,
                                  TSedraBytes& data) {
    if (n < 3) return TSedraPacketCheck::Short;
    std::size_t dataLen = 0;
    const TSedraPacketCheck head = CheckSedraReplyHeader(bytes, packNum, bufSize, dataLen);
    if (head != TSedraPacketCheck::Ok) return head;
    // n >= 3 is already known, so n - 3 cannot wrap. With L = 5, dataLen is 3 and n must be at
    // least 7.
    if (n - 3 < dataLen + 1) return TSedraPacketCheck::Short;
    const TSedraPacketCheck body = CheckSedraReplyBody(bytes[1], packNum, bytes + 3);
    if (body != TSedraPacketCheck::Ok) return body;
    data.assign(bytes + 3, bytes + 3 + dataLen);
    return TSedraPacketCheck::Ok;
}

std::uint8_t NextSedraCmdNum(std::uint8_t cmdNum) {
    // Numbering restarts at 1, never 0, so 0 also yields 1.
    return cmdNum >= kSedraMaxCmdNum ? 1 : static_cast<std::uint8_t>(cmdNum + 1);
}

TSedraBytes BuildSedraNodeCommand(std::uint8_t cmdNum, std::uint8_t command, std::uint8_t p1, std::uint8_t p2,
                                  bool longForm) {
    // Only the low four bits of cmdNum survive the shift: cmdNum 3 gives 0x30.
    const auto num = static_cast<std::uint8_t>(cmdNum << 4);
    if (longForm) return {kSedraCommandTag, num, command, p1, p2};
    return {kSedraCommandTag, static_cast<std::uint8_t>(num | command), p1, 0};
}

bool IsSedraCommandReply(const std::uint8_t* reply, std::size_t len, std::uint8_t command) {
    return len >= 3 && reply[0] == kSedraReplyTag && (reply[1] & 0x0F) == (command & 0x0F);
}

bool IsSedraCommandAccepted(const std::uint8_t* reply, std::size_t len, std::uint8_t command) {
    return IsSedraCommandReply(reply, len, command) && reply[2] == 0;
}

std::uint8_t SedraCommandResult(const std::uint8_t* reply, std::size_t len, std::uint8_t command) {
    if (!IsSedraCommandReply(reply, len, command)) return kSedraCommandFailed;
    if (reply[2] == 0) return 0;
    // For a nonzero result, the fourth byte is what the command returns.
    return len >= 4 ? reply[3] : kSedraCommandFailed;
}

void DecodeSedraFWVer(std::uint8_t b3, std::uint8_t b4, std::uint8_t& version, double& date) {
    using namespace std::chrono;
    version = static_cast<std::uint8_t>(b3 >> 4);
    unsigned m = b3 & 0x0F;
    if (m < 1 || m > 12) m = 1;
    // b4 = 95 gives 1995, and b4 = 5 gives 1925.
    const int y = (b4 >= 90 && b4 <= 99) ? 1900 + b4 : 1920 + b4;
    const sys_days first{year{y} / month{m} / day{1}};
    const sys_days base{year{1899} / December / day{30}};
    // Counts from 1899-12-30, so 1900-01-01 reads as 2.
    date = static_cast<double>((first - base).count());
}

TSedraBytes SedraPollRequest() { return {kSedraPollTag, kSedraPollArg1, kSedraPollArg2}; }

std::uint8_t TSedraRecord::LoopBits() const {
    std::uint8_t bits = 0;
    // Bits are reversed from B[3]: B[3] = 0x80 (loop 1) gives 0x01.
    for (int j = 1; j <= 8; ++j)
        if (HasLoop(j)) bits = static_cast<std::uint8_t>(bits | LoopBit(j));
    return bits;
}

std::vector<TSedraRecord> DecodeSedraPollReply(const std::uint8_t* data, std::size_t len) {
    std::vector<TSedraRecord> records;
    if (len < 1 + kSedraRecordSize || data[0] != kSedraPollReplyTag) return records;
    // Whole records only: with four-byte records, len 10 gives (10 - 1) / 4 = 2 records and the
    // last byte is dropped.
    const std::size_t n = (len - 1) / kSedraRecordSize;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        TSedraRecord r;
        for (std::size_t k = 0; k < kSedraRecordSize; ++k) r.B[k] = data[1 + i * kSedraRecordSize + k];
        records.push_back(r);
    }
    return records;
}
