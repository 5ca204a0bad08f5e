/*
 * Passes pictures from a producer to a consumer by sending ImageBuf records round a loop: push
 * fills a record and queues it, pop hands it out, and recycle puts it in the pool for a later
 * push. Between pop and recycle a record is in neither list, so the caller owns it and the
 * destructor does not free it. One mutex guards both lists, and push copies the pixels while
 * holding it.
 */
#include "ImageQueue.h"

#include <cstring>

ImageQueue::ImageQueue()
{
    // Room for every record that can exist, so the lists never grow while pictures flow.
    mQueue.reserve(kMaxQueued + 1);
    mPool.reserve(2 * kMaxQueued);
}

ImageQueue::~ImageQueue()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (ImageBuf* record : mQueue) {
        delete record;
    }
    for (ImageBuf* record : mPool) {
        delete record;
    }
}

// The caller must already hold mMutex, which is not recursive. With 15 queued the oldest is taken
// even if the pool has records, so the queue never passes 15. Null tells push to allocate.
ImageBuf* ImageQueue::takeRecordLocked()
{
    ImageBuf* record = nullptr;
    if (mQueue.size() >= kMaxQueued) {
        record = mQueue.front(); // the engine fell behind: drop the oldest picture
        mQueue.erase(mQueue.begin());
    } else if (!mPool.empty()) {
        record = mPool.front();
        mPool.erase(mPool.begin());
    }
    return record;
}

void ImageQueue::push(int width, int height, int size, const uint8_t* data, uint64_t timestamp)
{
    if (size <= 0 || !data) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    ImageBuf* record = takeRecordLocked();
    // A record's buffer was allocated for its own size, so one that does not match the new picture
    // is replaced. After a change of picture size the old records disappear one by one as they
    // come up for reuse.
    if (record && (record->width != width || record->height != height || record->size != size)) {
        delete record;
        record = nullptr;
    }
    if (!record) {
        record = new ImageBuf;
        record->width = width;
        record->height = height;
        record->size = size;
        record->data.reset(new uint8_t[size]);
    }
    memcpy(record->data.get(), data, size);
    record->timestamp = timestamp;
    mQueue.push_back(record);
}

ImageBuf* ImageQueue::pop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue.empty()) {
        return nullptr;
    }
    ImageBuf* record = mQueue.front();
    mQueue.erase(mQueue.begin());
    return record;
}

void ImageQueue::recycle(ImageBuf* record)
{
    if (!record) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mPool.push_back(record);
}

size_t ImageQueue::queued()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

size_t ImageQueue::pooled()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPool.size();
}
