#pragma once
// A pseudo-terminal for a simulated device: the simulator works the master
// side; the program under test opens the slave path (QOR_COM<N> points at it).
#include <cstdint>
#include <string>
#include <vector>

namespace qorsim {

class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return FMaster >= 0; }
    int Master() const { return FMaster; }
    // A slave descriptor the simulator keeps open, so the master never sees a
    // hang-up between two openings by the program; also lets tests read the
    // line settings the program applied.
    int SlaveFd() const { return FSlave; }
    const std::string& SlavePath() const { return FSlavePath; }

    // Writes all bytes (non-blocking; bytes the slave has no room for are dropped).
    void Write(const std::vector<std::uint8_t>& bytes);
    // Reads what is there, waiting at most timeoutMs for the first byte.
    std::vector<std::uint8_t> Read(int timeoutMs);
    // A far end that stops reading: writes Bytes again and again, reading
    // nothing, until the slave side takes no more (its reader is stuck, as
    // a PC whose replies find no room). False when it did not come to that
    // within timeoutMs.
    bool WriteUntilStuck(const std::string& bytes, int timeoutMs);

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FSlavePath;
};

// Points COM number n at path for this process (sets QOR_COM<n>).
void BindCom(unsigned n, const std::string& path);

}  // namespace qorsim
