// Segmented decoding: what its files share among themselves.
#pragma once

#include <cstddef>

// Sends or receives all of the bytes over a socket (a closed peer, no
// signal: false).
bool Send_All(int fd, const void *data, size_t size);
bool Receive_All(int fd, void *data, size_t size);
