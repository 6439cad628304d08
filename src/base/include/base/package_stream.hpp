#pragma once
// A file that one thread writes while another reads it as it grows.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>

namespace vornale {

// The two kinds of package, each unpacked its own way.
enum class ArchiveKind { Zip, TarGz };

// The package file while the download writes it, for an unpacker that reads it as it arrives.
// Safe to share between the downloading and the reading thread.
class PackageStream {
public:
    enum class State { Waiting, Growing, Complete, Broken };
    struct View {
        State state = State::Waiting;
        std::filesystem::path file;
        std::uint64_t size = 0;  // bytes on disk so far
    };

    // The download's side. A download that carries on from kept bytes starts with their `size`.
    void started(const std::filesystem::path& file, std::uint64_t size = 0);
    void grew(std::uint64_t size);
    void complete();
    void broke();  // failed or stopped: no more bytes come
    // The bytes handed over so far are void (the server sent the package anew): the reader learns
    // that the stream broke, and that the package is to be read again once it is complete.
    void abandon();
    bool abandoned() const;

    // Waits until at least `wanted` bytes beyond `offset` are on disk, or the download has ended,
    // or `stop` is requested, and tells which. A reader that asks for a whole buffer's worth is
    // woken once per buffer, not once per piece of the download.
    View wait_beyond(std::uint64_t offset, std::stop_token stop, std::uint64_t wanted = 1) const;
    View now() const;
    bool is_complete() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    View view_;
    bool abandoned_ = false;
    mutable std::uint64_t wake_at_ = UINT64_MAX;  // the size a waiting reader waits for
};

}  // namespace vornale
