/*
 * Moves the entries of an archive into a writing pipeline, one at a time. unpack_entries drives
 * it: read_entries pulls an entry from the HeaderSource, writable_path cleans its name, and write
 * picks the pipeline call for its kind. For files the source gets this object and hands the
 * contents back through write_data. finish comes last, and unpack_entries calls it even when
 * reading failed or was stopped.
 */
#include "archive/entry_writer.hpp"

#include <utility>

namespace vornale {

EntryWriter::EntryWriter(safe_fs::ConfinedWriter& writer, const UnpackOptions& options, JobReporter& reporter,
                         const PackageStream* arriving, std::stop_token stop)
    : writer_(writer), options_(options), reporter_(reporter), arriving_(arriving), stop_(std::move(stop)) {
    restart();
}

void EntryWriter::restart() {
    pipeline_.reset();
    // On the writing side, once `relative` is in place.
    pipeline_.emplace(
        writer_,
        [this](const std::string& relative) {
            // The flag is only raised here, so one matching path among the entries is enough.
            if (options_.policy.is_product_place(relative)) {
                result_.holds_product = true;
            }
        },
        options_.writer_thread);
}

std::optional<std::string> EntryWriter::writable_path(std::string_view stored_name) const {
    std::optional<std::string> relative = safe_entry_path(stored_name);
    // Names such as "./" or "a/.." clean up to an empty path, which is the destination itself and
    // not an entry to write.
    if (!relative || relative->empty() || options_.policy.is_reserved(*relative)) {
        return std::nullopt;
    }
    return relative;
}

// True means the pipeline took the entry, false that it is passed over without an error. A failure
// ends the whole unpacking.
Expected<bool> EntryWriter::write(const Entry& entry, const std::string& relative, HeaderSource& source) {
    Status done;
    switch (entry.kind) {
        case Entry::Kind::Directory:
            done = pipeline_->make_directory(relative);
            break;
        case Entry::Kind::File:
            done = file(entry, relative, source);
            break;
        case Entry::Kind::Symlink:
            done = pipeline_->make_symlink(relative, std::string(entry.link_target));
            break;
        case Entry::Kind::HardLink: {
            // Only to a file this archive wrote: the writing side knows which.
            std::optional<std::string> target = safe_entry_path(entry.link_target);
            // Cleaned the same way as entry names, so "./bin/tool" refers to the file written as
            // "bin/tool".
            if (!target) {
                return false;
            }
            done = pipeline_->make_hard_link(relative, std::move(*target));
            break;
        }
        case Entry::Kind::Other:
            return false;  // devices, FIFOs and sockets are nothing a package installs
    }
    if (!done) {
        return propagate(std::move(done));
    }
    wrote_any_ = true;
    return true;
}

Status EntryWriter::file(const Entry& entry, const std::string& relative, HeaderSource& source) {
    if (Status created = pipeline_->create_file(relative, entry.mode); !created) {
        return created;
    }
    data_end_ = 0;
    if (Status copied = source.copy_data(*this); !copied) {
        return copied;
    }
    // A file may end in a hole that no data block covers. With a size of 10 and the last block
    // ending at 6, the resize supplies the rest.
    if (entry.size && *entry.size > data_end_) {
        if (Status sized = pipeline_->resize(*entry.size); !sized) {
            return sized;
        }
    }
    // Both the archive's entry and the policy must agree before the file gets mode 0755.
    const bool executable = entry.executable_by_name && options_.policy.is_executable(relative);
    return pipeline_->commit(executable ? std::optional<mode_t>(0755) : std::nullopt);
}

Status EntryWriter::write_data(std::uint64_t offset, const void* data, std::size_t size) {
    if (Status written = pipeline_->write_at(offset, data, size); !written) {
        return written;
    }
    // Blocks carry their own offsets, so the end is a maximum and not a sum: 4 bytes at offset 100
    // give 104.
    data_end_ = std::max(data_end_, offset + size);
    return {};
}

void EntryWriter::report(float fraction) {
    // While the package is still arriving, no extraction progress is reported.
    if (arriving_ == nullptr || arriving_->is_complete()) {
        reporter_.report(Extracting{fraction});
    }
}

Status EntryWriter::finish() {
    return pipeline_->finish();
}

namespace {

Status read_entries(HeaderSource& source, EntryWriter& writer) {
    for (;;) {
        if (writer.stop_requested()) {
            return writer.stopped();
        }
        Entry entry;
        auto next = source.next(entry);
        if (!next) {
            return propagate(std::move(next));
        }
        if (!*next) {
            return source.end();
        }
        const std::optional<std::string> relative = writer.writable_path(entry.name);
        auto written = relative ? writer.write(entry, *relative, source) : Expected<bool>(false);
        if (!written) {
            return propagate(std::move(written));
        }
        // A written file had its contents taken by copy_data. Any other entry, a directory
        // included, must have its data skipped before the next one is read.
        if (entry.kind != Entry::Kind::File || !*written) {
            if (Status skipped = source.skip_data(); !skipped) {
                return skipped;
            }
        }
        if (*written) {
            source.written();
        }
    }
}

}  // namespace

Status unpack_entries(HeaderSource& source, EntryWriter& writer) {
    Status read = read_entries(source, writer);
    // If both sides failed, the writing error is the one returned.
    if (Status written = writer.finish(); !written) {
        return written;
    }
    return read;
}

}  // namespace vornale
