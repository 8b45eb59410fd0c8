#include "sim/PseudoTerminalLine.h"

namespace orvale {

std::filesystem::path PseudoTerminalLine::Open() {
    terminal_.Open(previousPath_);
    // No echo, no line editing, no XON/XOFF on either end.
    terminal_.MakeRaw(19200, 8);
    terminal_.WatchCloses();
    previousPath_ = terminal_.DevicePath();
    return previousPath_;
}

} // namespace orvale
