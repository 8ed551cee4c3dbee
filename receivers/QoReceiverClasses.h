#pragma once
// The receiver families' entries of the class registry. The program's table
// (RegisterQoClasses, core/QoClasses.cpp) puts them at their places: the
// first group after the core's channels and panels, the second after the
// core's zone class. A family adds its classes here, one line each.
enum class TReceiverClassGroup {
    BeforeSubDevice,  // Tarvo, TarvoFlex, Nesk, IP
    AfterSubDevice,   // Bolva, Sedra
};

void RegisterReceiverClasses(TReceiverClassGroup Group);
