#pragma once
// Fills the class registry (in the order streams have always used) and plugs
// the device families and the device side into the channels. Call once at
// program start, before any stream is loaded; later calls do nothing.
void RegisterQoClasses();
