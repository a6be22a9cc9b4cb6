#include "platform/services/disk/DiskBackend.h"

#include <mutex>

namespace qsx::disk {

std::shared_ptr<DiskBackend> makeClientBackend(); // DiskClient.cpp

namespace {
std::mutex g_mutex;
std::shared_ptr<DiskBackend> g_installed;
std::shared_ptr<DiskBackend> g_client;
} // namespace

std::shared_ptr<DiskBackend> backend()
{
    std::lock_guard lock(g_mutex);
    if (g_installed)
        return g_installed;
    if (!g_client)
        g_client = makeClientBackend();
    return g_client;
}

void setBackend(std::shared_ptr<DiskBackend> b)
{
    std::lock_guard lock(g_mutex);
    g_installed = std::move(b);
}

} // namespace qsx::disk
