#pragma once
// Progress of a long device transfer (a program, an event log).
//
// The device operations drive it; the desktop program implements it over its
// progress bar. ProcessMessages lets the user interface run between blocks.
// Every operation that takes one accepts nullptr (no progress shown).
class TQoProgress {
public:
    virtual ~TQoProgress() = default;
    virtual void SetRange(int min, int max) = 0;
    virtual void SetPosition(int position) = 0;
    virtual void Repaint() {}
    virtual void ProcessMessages() {}
};
