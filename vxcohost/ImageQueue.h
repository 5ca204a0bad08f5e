// Pictures waiting for the engine: a bounded FIFO plus a pool of spent records, so that once
// the first records exist no picture allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct ImageBuf
{
    int width = 0;
    int height = 0;
    int size = 0;
    std::unique_ptr<uint8_t[]> data;
    uint64_t timestamp = 0;
};

class ImageQueue
{
public:
    static constexpr size_t kMaxQueued = 15;

    ImageQueue();
    ~ImageQueue();
    ImageQueue(const ImageQueue&) = delete;
    ImageQueue& operator=(const ImageQueue&) = delete;

    // Copies size bytes of data in; when 15 are queued the oldest is dropped and reused.
    void push(int width, int height, int size, const uint8_t* data, uint64_t timestamp);
    // The oldest queued picture, or null. Hand it back with recycle.
    ImageBuf* pop();
    void recycle(ImageBuf* record);

    size_t queued();
    size_t pooled();

private:
    ImageBuf* takeRecordLocked();

    std::mutex mMutex;             // guards both lists; innermost lock of the plug-in
    std::vector<ImageBuf*> mQueue; // oldest first
    std::vector<ImageBuf*> mPool;  // oldest first
};
