// A byte stream for the line-reading targets: hands out the input in the chunk sizes it
// is given (each read also cut to the reader's buffer), then end of stream. Completions
// are posted, as a socket's are.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <deque>
#include <string_view>
#include <system_error>

namespace kf_fuzz {

struct ScriptedStream {
    using executor_type = asio::any_io_executor;

    asio::any_io_executor executor;
    std::string_view bytes;
    std::deque<std::size_t> chunks;  // sizes of the reads to come; the rest in one read

    executor_type get_executor() { return executor; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                std::error_code ec;
                std::size_t n = 0;
                if (bytes.empty()) {
                    ec = asio::error::eof;
                } else {
                    std::size_t chunk = bytes.size();
                    if (!chunks.empty()) {
                        chunk = std::min(chunk, chunks.front());
                        chunks.pop_front();
                    }
                    n = asio::buffer_copy(buffers, asio::buffer(bytes.data(), chunk));
                    bytes.remove_prefix(n);
                }
                // Completed where the handler belongs, as a real stream's read is.
                auto hex = asio::get_associated_executor(handler, executor);
                asio::post(hex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token);
    }
};

} // namespace kf_fuzz
