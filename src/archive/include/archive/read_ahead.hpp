#pragma once
// Makes a stream's blocks on a thread of its own, a few ahead of the reader: inflating a tar.gz
// package then has a core, and creating and writing its files the other, once the download is
// through.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.hpp"

namespace vornale {

class ReadAhead {
public:
    // What travels with a block: how far the source was when it was made.
    struct Position {
        std::uint64_t consumed = 0;  // compressed bytes taken in
        std::uint64_t total = 0;     // the compressed size, once known; 0 before
    };
    // Fills `into` (already sized) with the next block: its size, 0 at the end. Runs on the
    // thread only; `stop` is requested when the reader goes away or the job stops.
    using Produce = std::function<Expected<std::size_t>(std::vector<char>& into, Position& at, std::stop_token stop)>;

    // Throws std::system_error when no thread can be started.
    ReadAhead(Produce produce, std::size_t block_size, std::stop_token stop);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops the thread and waits for it.
    ~ReadAhead();

    // The next block (valid until the next call) and its size, 0 at the end; or the text of the
    // producer's failure, after every block made before it.
    Expected<std::size_t> next(const void** block, Position& at);

private:
    static constexpr std::size_t SLOTS = 4;
    struct Slot {
        std::vector<char> bytes;
        std::size_t size = 0;
        Position at;
    };
    void run();

    Produce produce_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> forward_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[SLOTS];
    std::uint64_t made_ = 0;      // blocks made so far
    std::uint64_t returned_ = 0;  // blocks the reader handed back
    bool holding_ = false;        // the reader holds block `returned_`
    bool ended_ = false;
    std::optional<std::string> error_;
    std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace vornale
