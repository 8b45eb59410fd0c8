#pragma once

namespace orvale {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that the first device
// or file the program opens can never become its standard output (and receive its messages).
// Call first thing in main.
void OpenNullOnClosedStandardDescriptors();

} // namespace orvale
