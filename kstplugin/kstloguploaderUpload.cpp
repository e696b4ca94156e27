// One upload run: choose the log files, send each by HTTP PUT (decrypted, optionally gzip'd),
// then the user's comment, delete what was sent and tell the page the outcome.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "LogDecryption.h"
#include "common/ksthelpers.h"
#include "kstloguploaderAPI.h"
#include "platform/Clock.h"
#include "talk/base/logging.h"

namespace fs = std::filesystem;

namespace {

constexpr long long kOldAge = 604800;  // seven days
// Seconds allowed on either side of the given time when a page asks for the logs around a moment,
// not since it.
constexpr long long kNearTime = 1800;

std::mutex& caLock() {
  static std::mutex lock;
  return lock;
}
// The string is allocated once and never freed, so a run still going while static objects are
// destroyed at exit can read it. Access goes through caLock.
std::string& caSetting() {
  static auto* pem = new std::string;
  return *pem;
}

// Called by libcurl during a transfer. It passes the current file's sent bytes to the page, and a
// non-zero return makes libcurl abort the transfer, which is how a cancel stops a file halfway. It
// is installed only when the page registered "uploadProgress"; without it a cancel is noticed
// between files.
int uploadProgressCallback(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* shared = static_cast<UploadShared*>(data);
  shared->notifyProgress(static_cast<std::uint32_t>(uploaded));
  return shared->cancel ? 1 : 0;
}

// Serves a body that is already complete in memory, the gzip case. With length 20000 and requests
// of 16384 bytes it returns 16384, then 3616, then 0, which tells libcurl the body has ended.
size_t readBufferCallback(char* destination, size_t size, size_t count, void* data) {
  auto* state = static_cast<UploadReadState*>(data);
  const size_t n = size * count;
  std::memset(destination, 0, n);
  if (state->position >= state->length) return 0;
  const size_t take = std::min<size_t>(n, state->length - state->position);
  std::memcpy(destination, state->buffer.data() + state->position, take);
  state->position += static_cast<std::uint32_t>(take);
  return take;
}

// Reads whole 128-byte blocks only, so decryption stays block-aligned whatever curl asks.
size_t readDecryptedFileCallback(char* destination, size_t size, size_t count, void* data) {
  auto* state = static_cast<UploadReadState*>(data);
  // Rounded down to whole blocks: a request for 1000 bytes reads 896.
  const size_t n = (size * count) / 128 * 128;
  if (n == 0) return 0;
  // The buffer is shared by the files of a run and only grows here, so its size says nothing about
  // how much of it is valid.
  if (state->buffer.size() < n) state->buffer.resize(n);
  std::memset(destination, 0, size * count);
  const size_t got = std::fread(state->buffer.data(), 1, n, state->file);
  if (got > 0) {
    // Text never exceeds its cipher bytes, so the body never outruns the declared size.
    const size_t written =
        KST::decryptLogBuffer(reinterpret_cast<unsigned char*>(destination), state->buffer.data(), got);
    // position counts decrypted bytes handed out, not cipher bytes read; the difference from
    // length is what the padding below must fill.
    state->position += static_cast<std::uint32_t>(written);
    return written;
  }
  // The declared size is the encrypted file's size, and the decrypted text can be shorter. Once
  // the file is read to its end, spaces make up the difference, over several calls if needed: 1024
  // declared and 1000 decrypted leaves 24 spaces. Without them libcurl would see the body end
  // before the announced size.
  if (state->position < state->length) {
    const size_t pad = std::min<size_t>(n, state->length - state->position);
    std::memset(destination, ' ', pad);
    state->position += static_cast<std::uint32_t>(pad);
    return pad;
  }
  return 0;
}

// Runs when libcurl sets up a TLS context and adds the configured certificates to that context's
// store, beside whatever the store already holds. An empty setting adds nothing and still returns
// CURLE_OK; only a missing store fails the connection.
CURLcode addEmbeddedCaCertificate(CURL*, void* sslContext, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store) {
    LOG(LS_ERROR) << "unable to get certificate store";
    return CURLE_SSL_CERTPROBLEM;
  }
  // A local copy that must outlive the BIO, because BIO_new_mem_buf reads from this memory and
  // does not copy it.
  const std::string pem = KST::uploadCaCertificates();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The PEM text may hold several certificates, and each call reads the next. The loop ends at the
  // first null, which means the end of the text or an entry that can't be parsed. A certificate
  // the store refuses is logged and the loop goes on.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1)
      LOG(LS_INFO) << "store certificate success";
    else
      LOG(LS_ERROR) << "store certificate fails";
    // The store takes its own reference, so the one from the read is released whether or not the
    // add worked.
    X509_free(cert);
  }
  BIO_free(bio);
  return CURLE_OK;
}

long long lastWriteTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
}

// The error_code form makes a missing or unreadable path count as no directory instead of throwing
// on the run's thread.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

namespace KST {
void setUploadCaCertificates(const std::string& pem) {
  std::lock_guard lock(caLock());
  caSetting() = pem;
}
// Returns a copy made under the lock, so a later setUploadCaCertificates can't change the text
// while a connection is parsing it.
std::string uploadCaCertificates() {
  std::lock_guard lock(caLock());
  return caSetting();
}
}  // namespace KST

// Sorts the files by age first and by the requested time second. A file that has reached kOldAge
// goes to the old list whatever time was asked for; of the rest, those matching the time go to the
// chosen list and their sizes into totalBytes. The lists and the counter are added to, not reset,
// so the caller can walk two roots in turn.
void kstloguploaderAPI::grepLogTree(UploadShared& shared, const std::string& root, std::vector<std::string>& chosen,
                                    std::vector<std::string>& old, bool timeGiven, long long givenTime,
                                    long long now, bool sinceTime) {
  LOG(LS_INFO) << "kstloguploaderAPI::grepLogTree";
  if (!isDirectory(root)) return;
  std::error_code ec;
  // Depth 0: folders under the root; depth 1: their "logs" folder; depth 2: its files.
  for (fs::directory_iterator top(root, ec), end; !ec && top != end; top.increment(ec)) {
    if (!top->is_directory(ec)) continue;
    std::error_code ec1;
    for (fs::directory_iterator logs(top->path(), ec1); !ec1 && logs != end; logs.increment(ec1)) {
      // The folder name is compared without regard to case, so "Logs" matches too.
      if (!logs->is_directory(ec1) || !ieq(logs->path().filename().string(), "logs")) continue;
      std::error_code ec2;
      for (fs::directory_iterator file(logs->path(), ec2); !ec2 && file != end; file.increment(ec2)) {
        // Separate from ec2, which steers the loop: a file whose type can't be read is skipped,
        // and the walk goes on.
        std::error_code ec3;
        if (!file->is_regular_file(ec3)) continue;
        const std::string path = file->path().string();
        const long long written = lastWriteTime(path);
        // The limit itself counts as old: with now at 1000000, a file written at 395200 is old and
        // one written at 395201 is not.
        if (now - written >= kOldAge) {
          old.push_back(path);
          continue;
        }
        // With a given time of 10000, the since form takes files written at 10000 or later. The
        // other form takes those written from 8200 to 11800, both ends included. Without a given
        // time each file that is not old is taken.
        const bool take = !timeGiven || (sinceTime ? written >= givenTime
                                                   : written - kNearTime <= givenTime && givenTime <= written + kNearTime);
        if (!take) continue;
        chosen.push_back(path);
        shared.totalBytes += static_cast<std::uint32_t>(file->file_size(ec3));
      }
    }
  }
}

// Runs on the worker thread from start to end. It checks the input, collects files, deletes the
// old ones, sends the chosen ones and then the comment, and reports once on the way out, with the
// same code it returns.
int kstloguploaderAPI::uploadLogs(UploadShared& shared, const std::string& dateTime, const std::string& url,
                                  const std::string& email, const std::string& comment, bool sinceTime) {
  LOG(LS_INFO) << "Uploadlogs called with time str: " << dateTime << " urlStr: " << url << " email: " << email
               << " comment: " << comment;
  // Looked up at the moment of reporting, so the function of the latest upload call is used. It is
  // copied under fieldsLock and invoked after the lock is released.
  auto errorOf = [&] {
    std::lock_guard lock(shared.fieldsLock);
    return shared.errorCallback;
  };
  // A second run is refused with 28 instead of queued, because readState, the counters and the
  // cancel flag have room for one run only. The lock is released on each return path.
  std::unique_lock run(shared.runLock, std::try_to_lock);
  if (!run.owns_lock()) {
    LOG(LS_WARNING) << "Upload already in progress. Returning error";
    shared.report(errorOf(), 28);
    return 28;
  }
  // Cleared only after runLock is owned; otherwise a refused run would wipe a cancel meant for the
  // run in progress.
  shared.cancel = false;
  auto fail = [&](int code) {
    shared.report(errorOf(), code);
    return code;
  };
  if (url.empty()) return fail(12);

  const std::string root1 = KST::getMakerDataFolder();
  const std::string root2 = KST::getMakerLocalFolder();
  // One existing root is enough, since grepLogTree returns at once for a missing one.
  if (!isDirectory(root1) && !isDirectory(root2)) {
    LOG(LS_ERROR) << "No logs exist!!!";
    return fail(14);
  }
  bool timeGiven = false;
  long long givenTime = 0;
  // An empty date means no time filter. A date that can't be read ends the run with 11 before
  // anything is deleted or sent.
  if (!dateTime.empty()) {
    if (!KST::readLogDateTime(dateTime, givenTime)) {
      LOG(LS_ERROR) << "Incorrect Date format. Try again!!!";
      return fail(11);
    }
    timeGiven = true;
    LOG(LS_INFO) << "Input Seconds from Epoch " << givenTime;
  }

  bool anythingSent = false;
  std::string commentPath;
  // If libcurl gives no handle, the block is skipped and the run ends with 29, or with 30 if it
  // was cancelled meanwhile.
  if (CURL* curl = curl_easy_init()) {
    // Reset before the walk, because grepLogTree adds to totalBytes.
    shared.totalBytes = 0;
    shared.uploadedBytes = 0;
    const long long now = static_cast<long long>(kst::platform::clock().unixSeconds());
    std::vector<std::string> chosen, old;
    grepLogTree(shared, root1, chosen, old, timeGiven, givenTime, now, sinceTime);
    // Both roots are one folder on this system: walking it twice would send every file twice.
    if (fs::path(root2).lexically_normal() != fs::path(root1).lexically_normal())
      grepLogTree(shared, root2, chosen, old, timeGiven, givenTime, now, sinceTime);

    std::string proxy, credentials;
    {
      // Copied because the script thread can store another proxy while this run is going.
      std::lock_guard lock(shared.fieldsLock);
      proxy = shared.proxyAddress;
      credentials = shared.proxyCredentials;
    }
    if (!proxy.empty()) {
      LOG(LS_INFO) << "Log uploader is attempting to connect to " << url << " through proxy " << proxy;
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      // Without stored credentials a lone colon is passed, meaning an empty user name and an empty
      // password.
      curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.empty() ? ":" : credentials.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_NTLM | CURLAUTH_ONLY);
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    }
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_WHATEVER);
    // Built once, so the requests of one run carry the same timestamp; each request appends its
    // own file name.
    const std::string base =
        url + "?timestamp=" + std::to_string(kst::platform::clock().unixSeconds()) + "&type=Browser&email=" + email;

    // Done before the check for chosen files, so old logs are deleted even when the run then ends
    // with 14. A file that can't be removed is only logged.
    for (const auto& path : old) {
      std::error_code ec;
      if (!fs::remove(path, ec))
        LOG(LS_INFO) << "Unable to remove log file, log file might be in use or permission issue: " << path;
    }
    if (chosen.empty()) {
      // This return bypasses the cleanup at the end of the block, so the handle is freed here. The
      // comment file does not exist yet.
      curl_easy_cleanup(curl);
      LOG(LS_ERROR) << "No logs exist for given criteria or directory empty";
      return fail(14);
    }

    // The comment file: a fresh private file in the temporary folder.
    {
      const char* tmp = std::getenv("TMPDIR");
      std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/comment_XXXXXX";
      // mkstemp writes the final name over the XXXXXX in place, so it needs the string's own
      // writable buffer.
      const int fd = ::mkstemp(name.data());
      if (fd >= 0) {
        commentPath = name;
        // After fdopen succeeds the stream owns the descriptor and fclose closes it; only when
        // fdopen fails must it be closed directly.
        if (FILE* out = ::fdopen(fd, "w")) {
          std::fprintf(out, "%s\n\n",
                       "************************************** User Comment **************************************");
          std::fprintf(out, "%s\n", comment.c_str());
          std::fclose(out);
        } else {
          ::close(fd);
        }
        std::error_code ec;
        shared.totalBytes += static_cast<std::uint32_t>(fs::file_size(commentPath, ec));
      }
    }

    // Options stay on the handle between transfers. Those set here hold for each file and the
    // comment, while the loop sets the ones that differ per file.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addEmbeddedCaCertificate);
    if (shared.callback("uploadProgress")) {
      // libcurl calls the progress function only when NOPROGRESS is switched off.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, uploadProgressCallback);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &shared);
    } else {
      LOG(LS_WARNING) << "No uploader progress callback registered. Won't get progress info";
    }

    const std::string newest = KST::getLatestLogFile();
    // The newest log may still be written to, so a copy is sent in its place. The copy keeps its
    // size during the transfer, and the deletion after sending hits the copy, not the live log.
    // The flush comes first so that buffered lines are in the file when it is copied.
    if (auto it = std::find(chosen.begin(), chosen.end(), newest); !newest.empty() && it != chosen.end()) {
      talk_base::LogMessage::FlushLogStreams();
      std::error_code ec;
      fs::copy_file(newest, newest + ".int", fs::copy_options::overwrite_existing, ec);
      chosen.erase(it);
      chosen.push_back(newest + ".int");
    }
    const std::string currentLogName = fs::path(newest).stem().string() + ".log";

    UploadReadState& state = shared.readState;
    for (const auto& path : chosen) {
      std::error_code ec;
      const auto size = static_cast<std::uint32_t>(fs::file_size(path, ec));
      const fs::path p(path);
      const std::string extension = p.extension().string();
      // Files with these extensions are treated as encrypted; the others are sent as they are.
      // ".int" is the copy made above, which has the same content as its log.
      bool encrypted = extension == ".log" || extension == ".int";
      FILE* file = nullptr;
      std::vector<unsigned char> content;
      // Read once per file, because the page may flip the switch meanwhile and the steps below
      // must agree. Uncompressed files are streamed from disk; compressed ones are loaded whole,
      // decrypted first if needed, as gzip must work on the plain text.
      const bool compress = shared.compression;
      if (!compress) {
        file = std::fopen(path.c_str(), "rb");
      } else if (encrypted) {
        LOG(LS_INFO) << "Decrypt starts!!!";
        KST::decryptLogFile(content, path);
        encrypted = false;
      } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
          LOG(LS_WARNING) << "Unable to open file for upload. File: " << path;
          continue;
        }
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // Gives the copy its log's name back: for a newest log "x.log" the copy is "x.log.int",
      // whose stem "x.log" equals currentLogName, so it is sent as "x.log". Other files keep their
      // full name.
      const std::string name = p.stem().string() == currentLogName ? p.stem().string() : p.filename().string();
      const std::string fileUrl = base + "&filename=" + name;
      if (!compress && !file) {
        LOG(LS_WARNING) << "Unable to open file for upload. File: " << path;
        continue;
      }
      curl_easy_setopt(curl, CURLOPT_URL, fileUrl.c_str());
      curl_slist* headers = nullptr;
      curl_off_t declared = size;
      if (compress) {
        LOG(LS_INFO) << "Compression begins!!!";
        std::vector<unsigned char> gz;
        KST::gzipCompress(content, gz);
        if (state.buffer.size() < gz.size()) state.buffer.resize(gz.size());
        std::copy(gz.begin(), gz.end(), state.buffer.begin());
        state.position = 0;
        // The buffer may be larger from an earlier file, so length marks where this body ends.
        state.length = static_cast<std::uint32_t>(gz.size());
        headers = curl_slist_append(nullptr, "Content-Encoding: gzip");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBufferCallback);
        curl_easy_setopt(curl, CURLOPT_READDATA, &state);
        // The announced size must be that of the compressed body, not of the file on disk.
        declared = static_cast<curl_off_t>(gz.size());
      } else if (encrypted) {
        state.position = 0;
        // The encrypted size, which is also the size declared to libcurl; the read function pads
        // the decrypted text up to it.
        state.length = size;
        state.file = file;
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readDecryptedFileCallback);
        curl_easy_setopt(curl, CURLOPT_READDATA, &state);
      } else {
        // A null read function restores libcurl's default, which reads from READDATA as a FILE
        // pointer. This also removes a read function left by the previous file.
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_READDATA, file);
      }
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, declared);
      LOG(LS_INFO) << "Upload starts for " << path;
      const CURLcode result = curl_easy_perform(curl);
      if (file) std::fclose(file);
      state.file = nullptr;
      if (result != CURLE_OK) {
        LOG(LS_ERROR) << "Unable to upload file: " << path << ", error: " << curl_easy_strerror(result);
      } else {
        // Added only after the transfer, since during it the progress function adds the current
        // file's bytes itself.
        shared.uploadedBytes += static_cast<std::uint32_t>(declared);
        anythingSent = true;
        // A file whose transfer failed stays on disk, where a later run can pick it up.
        fs::remove(path, ec);
      }
      // libcurl keeps only a pointer to the header list, so the list must live through the
      // transfer and be unhooked from the handle before it is freed. It also keeps the gzip header
      // off the next file.
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(headers);
      if (shared.cancel) break;
    }

    if (!shared.cancel) {
      FILE* file = commentPath.empty() ? nullptr : std::fopen(commentPath.c_str(), "rb");
      if (file) {
        std::error_code ec;
        const std::string commentUrl = base + "&filename=comment.txt";
        curl_easy_setopt(curl, CURLOPT_URL, commentUrl.c_str());
        // Needed here as well, because the last log file may have left one of the custom read
        // functions on the handle.
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_READDATA, file);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(fs::file_size(commentPath, ec)));
        const CURLcode result = curl_easy_perform(curl);
        if (result != CURLE_OK)
          LOG(LS_ERROR) << "Unable to upload comment file, error: " << curl_easy_strerror(result);
        else
          anythingSent = true;
        std::fclose(file);
      } else {
        LOG(LS_WARNING) << "Can not open comment file for upload";
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The temporary comment file goes whether it was sent, failed or was skipped by a cancel.
    if (!commentPath.empty()) {
      std::error_code ec;
      fs::remove(commentPath, ec);
    }
    curl_easy_cleanup(curl);
  }

  // A cancel outranks success: the page gets 30 even if some files were already sent.
  if (shared.cancel) {
    shared.cancel = false;
    return fail(30);
  }
  // One file or the comment getting through is enough for success; 29 means that nothing was sent.
  if (anythingSent) {
    FB::JSObjectPtr success;
    {
      std::lock_guard lock(shared.fieldsLock);
      success = shared.successCallback;
    }
    shared.report(success, 0);
    return 0;
  }
  return fail(29);
}
