#pragma once
// Source text of one file and the positions in it: byte offsets, spans and
// their line/column form. Lines and columns count from zero here; callers that
// show them to people add one.
//
// Thread-safety: a CodeMap is immutable after construction and shared through
// std::shared_ptr, so any thread may resolve positions in it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::starlark {

// A half-open byte range [begin, end) of one source text.
struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool operator==(const Span&) const = default;
};

// A zero-based line and column; the column counts bytes from the line start.
struct LineCol {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool operator==(const LineCol&) const = default;
};

class CodeMap {
public:
    CodeMap(std::string filename, std::string source);

    const std::string& filename() const { return *filename_; }
    // The file name as one shared text, for records that keep it beyond the
    // evaluation: a file of many calls need not hold a copy per call.
    const std::shared_ptr<const std::string>& shared_filename() const { return filename_; }
    const std::string& source() const { return source_; }

    // The line and column of a byte offset; an offset past the end resolves to
    // the end of the text.
    LineCol resolve(std::uint32_t offset) const;

private:
    std::shared_ptr<const std::string> filename_;  // never null
    std::string source_;
    std::vector<std::uint32_t> line_starts_;  // offset of each line's first byte; [0] == 0
};

// A span together with the file it belongs to.
struct FileSpan {
    std::shared_ptr<const CodeMap> file;
    Span span;

    const std::string& filename() const { return file->filename(); }
    LineCol start() const { return file->resolve(span.begin); }
    LineCol end() const { return file->resolve(span.end); }
};

}  // namespace qv::starlark
