// The log reader's side of the encrypted file logger: raw RSA blocks of the key's size, each
// holding text up to its first zero byte; and the gzip image of a body for upload.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace KST {

// The PEM private key the reader decrypts with (PKCS#1 or PKCS#8). Defaults to the private
// half of the file logger's default key pair; a deployment sets its own.
void setLogPrivateKey(const std::string& pem);
std::string logPrivateKey();

// Decrypts whole blocks of `source` into `destination` (zero-filled by the caller, at least
// `length` bytes); a block that does not decrypt is copied raw. Returns the bytes written.
std::size_t decryptLogBuffer(unsigned char* destination, const unsigned char* source, std::size_t length);

// Appends the text of every block of the file until its end or the first block that does
// not decrypt. False when the file cannot be opened or a block is cut short mid-file.
bool decryptLogFile(std::vector<unsigned char>& destination, const std::string& path);

// gzip (RFC 1952) at zlib's default level, header without name, comment or time.
void gzipCompress(const std::vector<unsigned char>& source, std::vector<unsigned char>& destination);

// "DD-MM-YYYY hh:mm:ss" read as local time; false when fewer than six numbers are read.
bool readLogDateTime(const std::string& text, long long& secondsSinceEpoch);

}  // namespace KST

namespace KST {
// The CA certificates (PEM) that upload connections trust besides the system's.
void setUploadCaCertificates(const std::string& pem);
std::string uploadCaCertificates();
}  // namespace KST
