#pragma once
// The in-process repository transfer: revision to commit, file list, paths-info metadata,
// then one resumable task per file, four at a time in list order.
#include <expected>
#include <vector>

#include "download/hub_client.hpp"
#include "download/progress.hpp"
#include "download/repo_paths.hpp"  // the rules a job's names are held to
#include "download/transfer_job.hpp"

namespace qb::download {

// Workers of a download's transfer: 4 when unknown, else the count within 4..8.
unsigned worker_count(unsigned processors);

// Items in completion order, or the failure (kind Cancelled after a cancel); the transfer
// threads are joined before it returns, and a cancel is noticed within cancel_poll, also
// while the repository information or the paths-info request is waiting.
std::expected<std::vector<StagedFile>, Error> transfer_until_cancelled(
    const TransferJob& job, DownloadProgressReporter& reporter, const TransferTunables& tun = {});

}  // namespace qb::download
