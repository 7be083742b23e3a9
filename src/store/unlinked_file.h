// A scratch file that nothing can leave behind: created in the temporary directory and
// unlinked at once, so that it goes with the process whatever happens to the run.
#ifndef PCAPSTATS_UNLINKED_FILE_H
#define PCAPSTATS_UNLINKED_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Its descriptor, read and write; `what` names it in the error. Throws std::runtime_error
// naming the directory (TMPDIR, or /tmp) when it cannot be made.
int unlinked_temporary_file(const std::string& what);

// The whole of `size` bytes at `offset`, or std::runtime_error naming `what`.
void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset,
                  const std::string& what);
void read_all_at(int fd, void* data, std::size_t size, std::uint64_t offset,
                 const std::string& what);

#endif  // PCAPSTATS_UNLINKED_FILE_H
