// The end of a VM's console file, as `vm_logs` answers it.
//
// The guest writes the file and may make it as large as its disk, fill it
// with bytes that grow sixfold once escaped in a JSON answer (NUL), or have
// it replaced by a link to a host file; the answer stays bounded as sent, and
// only the console itself is read. The answer is read from the file a piece
// at a time (`open_console_tail`), so that a reader costs a small buffer
// whatever the answer's size.
#pragma once

#include <kavrik/error.hpp>
#include <vorn_common/text_source.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

// How much of a console `console_log` answers at most, counted as sent: the
// bytes of its text written as a JSON string.
inline constexpr std::size_t kConsoleTailBytes = std::size_t{4} << 20;

// The bytes `text` takes inside a JSON string as the replies write it: two
// for a quotation mark, a backslash and \b \f \n \r \t, six for the other
// controls below U+0020 (\u00XX), one for every other byte.
[[nodiscard]] std::size_t json_escaped_size(std::string_view text);

// The end of the console file at `path`, with invalid UTF-8 replaced by
// U+FFFD: the whole file when that text takes at most `cap` bytes once
// written as a JSON string (`json_escaped_size`); otherwise the line
// "[... <n> bytes of earlier console output left out ...]" followed by the
// file's longest end that takes at most `cap` bytes so, from the first line
// that begins in it (from a character when none does). So the answer is at
// most `cap` bytes as sent, and the marker line. A missing file is ""; the
// file is opened without following a link, and anything but a regular file
// is an `Io` error ("Too many levels of symbolic links" for a link, "Is a
// directory" for a directory, "Invalid argument" otherwise).
//
// `open_console_tail` opens the file and finds where the answer begins (it
// reads at most `cap` + 1 bytes of the file's end, a buffer at a time, to
// count them); the source then reads the answer from the file as it is
// asked for, through a buffer of 16 KiB. What the file holds is taken up to
// the size it had when opened; should the guest's side change the part
// already counted meanwhile, the answer still ends within `cap`, on a whole
// character. A failed read ends the source with the system error.
// `read_console_tail` is the same answer read whole, for callers that need
// a string (a failed read is an `Io` error too). Neither takes a lock.
[[nodiscard]] tl::expected<std::unique_ptr<vorn_common::TextSource>, kavrik::Error> open_console_tail(
    const std::filesystem::path& path, std::size_t cap);
[[nodiscard]] tl::expected<std::string, kavrik::Error> read_console_tail(const std::filesystem::path& path,
                                                                         std::size_t cap);

}  // namespace vorn_compute_server::cloud
