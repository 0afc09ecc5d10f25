/*
 * zlibunpack: the reference for bundle unpacking, doing the unpacker's work
 * on every core. The chunk stream (the chunks concatenated in number order)
 * holds one record per index line (zlib stream length, 32-bit little-endian;
 * file size, 32-bit big-endian; zlib stream). One pass walks the record
 * headers; then every thread takes the next record, inflates it, checks the
 * file's MD5 against the index and writes OUT/<cachedName>. No temporary
 * names: the least an unpacker that checks what it writes has to do.
 *
 * With ZLIBUNPACK_DURABLE=1 in the environment it also does what the
 * launcher does for a crash and a power cut: each file is written without a
 * name in its folder and linked into place once written, and its write-back
 * to the disk is started (not waited for) before the link.
 *
 *   zlibunpack INDEX CHUNKBASE CHUNKCOUNT OUT [THREADS]
 *
 * CHUNKBASE is the path of the chunks without their ".N" suffix; THREADS
 * defaults to the number of cores. Prints "result wall=<s> files=<n>
 * bytes=<n>"; a file whose MD5 differs is an error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

struct record {
    char *cached;
    char md5[33];
    long long offset; /* of the zlib stream in the whole stream */
    uint32_t length;
    uint32_t size;
};

struct chunks {
    int count;
    int *fds;
    long long *starts; /* offset of each chunk in the whole stream */
    long long total;
};

static struct chunks chunks;
static struct record *records;
static long long record_count;
static const char *out_folder;
static atomic_llong next_record;
static atomic_llong files_done, bytes_done;
static atomic_int failed;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads len bytes at offset of the whole stream, across chunk ends. */
static int read_at(long long offset, unsigned char *buffer, size_t len)
{
    int chunk = 0;
    while (chunk + 1 < chunks.count && chunks.starts[chunk + 1] <= offset)
        chunk++;
    while (len > 0 && chunk < chunks.count) {
        long long local = offset - chunks.starts[chunk];
        long long left = (chunk + 1 < chunks.count ? chunks.starts[chunk + 1] : chunks.total) - offset;
        size_t want = len < (size_t)left ? len : (size_t)left;
        ssize_t got = pread(chunks.fds[chunk], buffer, want, local);
        if (got <= 0)
            return 0;
        buffer += got;
        offset += got;
        len -= (size_t)got;
        if ((long long)got == left)
            chunk++;
    }
    return len == 0;
}

static int open_chunks(const char *base, int count)
{
    chunks.count = count;
    chunks.fds = calloc((size_t)count, sizeof(int));
    chunks.starts = calloc((size_t)count, sizeof(long long));
    for (int i = 0; i < count; i++) {
        char path[4096];
        struct stat st;
        snprintf(path, sizeof path, "%s.%d", base, i + 1);
        chunks.fds[i] = open(path, O_RDONLY);
        if (chunks.fds[i] < 0 || fstat(chunks.fds[i], &st) != 0) {
            fprintf(stderr, "zlibunpack: cannot open %s: %s\n", path, strerror(errno));
            return 0;
        }
        chunks.starts[i] = chunks.total;
        chunks.total += st.st_size;
    }
    return 1;
}

/* The index lines and where each record lies: one walk over the headers. */
static int read_records(const char *index_path)
{
    FILE *index = fopen(index_path, "r");
    if (!index) {
        fprintf(stderr, "zlibunpack: cannot open %s\n", index_path);
        return 0;
    }
    long long capacity = 1024, offset = 0;
    records = malloc((size_t)capacity * sizeof *records);
    char *line = NULL;
    size_t line_capacity = 0;
    while (getline(&line, &line_capacity, index) > 0) {
        /* name,cachedName,md5,size,compressedSize,mode */
        char *cached = strchr(line, ',');
        char *md5 = cached ? strchr(cached + 1, ',') : NULL;
        char *after = md5 ? strchr(md5 + 1, ',') : NULL;
        if (!after)
            continue;
        *md5 = '\0';
        *after = '\0';
        unsigned char header[8];
        if (!read_at(offset, header, 8)) {
            fprintf(stderr, "zlibunpack: stream ends before %s\n", cached + 1);
            free(line);
            fclose(index);
            return 0;
        }
        if (record_count == capacity) {
            capacity *= 2;
            records = realloc(records, (size_t)capacity * sizeof *records);
        }
        struct record *r = &records[record_count++];
        r->cached = strdup(cached + 1);
        snprintf(r->md5, sizeof r->md5, "%s", md5 + 1);
        r->length = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16
                    | (uint32_t)header[3] << 24;
        r->size = (uint32_t)header[4] << 24 | (uint32_t)header[5] << 16 | (uint32_t)header[6] << 8
                  | (uint32_t)header[7];
        r->offset = offset + 8;
        offset += 8 + (long long)r->length;
    }
    free(line);
    fclose(index);
    return 1;
}

static int md5_matches(const unsigned char *data, size_t size, const char *expected)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    char hex[33];
    EVP_Digest(data, size, digest, &digest_size, EVP_md5(), NULL);
    for (unsigned int i = 0; i < digest_size && i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return strncasecmp(hex, expected, 32) == 0;
}

static int durable;

static int write_file(const char *path, const unsigned char *data, size_t size)
{
    if (!durable) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return 0;
        int ok = write(fd, data, size) == (ssize_t)size;
        return close(fd) == 0 && ok;
    }
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    *strrchr(folder, '/') = 0;
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    int ok = write(fd, data, size) == (ssize_t)size;
    if (ok && size > 0)
        sync_file_range(fd, 0, (off64_t)size, SYNC_FILE_RANGE_WRITE);
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ok = ok && linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
    return close(fd) == 0 && ok;
}

static void *unpack(void *unused)
{
    (void)unused;
    unsigned char *packed = NULL, *plain = NULL;
    size_t packed_size = 0, plain_size = 0;
    for (;;) {
        long long i = atomic_fetch_add(&next_record, 1);
        if (i >= record_count || atomic_load(&failed))
            break;
        const struct record *r = &records[i];
        if (r->length > packed_size) {
            packed = realloc(packed, r->length);
            packed_size = r->length;
        }
        if ((size_t)r->size + 1 > plain_size) {
            plain = realloc(plain, (size_t)r->size + 1);
            plain_size = (size_t)r->size + 1;
        }
        uLongf plain_length = r->size;
        if (!packed || !plain || !read_at(r->offset, packed, r->length)
            || (r->length > 0 && uncompress(plain, &plain_length, packed, r->length) != Z_OK)) {
            fprintf(stderr, "zlibunpack: cannot inflate %s\n", r->cached);
            atomic_store(&failed, 1);
            break;
        }
        if (r->length == 0)
            plain_length = 0;
        if (!md5_matches(plain, plain_length, r->md5)) {
            fprintf(stderr, "zlibunpack: wrong MD5 for %s\n", r->cached);
            atomic_store(&failed, 1);
            break;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/%.2s", out_folder, r->cached);
        mkdir(path, 0755); /* every thread may try; one makes it */
        snprintf(path, sizeof path, "%s/%s", out_folder, r->cached);
        if (!write_file(path, plain, plain_length)) {
            fprintf(stderr, "zlibunpack: cannot write %s\n", path);
            atomic_store(&failed, 1);
            break;
        }
        atomic_fetch_add(&files_done, 1);
        atomic_fetch_add(&bytes_done, (long long)plain_length);
    }
    free(packed);
    free(plain);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: zlibunpack INDEX CHUNKBASE CHUNKCOUNT OUT [THREADS]\n");
        return 2;
    }
    out_folder = argv[4];
    durable = getenv("ZLIBUNPACK_DURABLE") && strcmp(getenv("ZLIBUNPACK_DURABLE"), "1") == 0;
    int threads = argc == 6 ? atoi(argv[5]) : (int)sysconf(_SC_NPROCESSORS_ONLN);
    if (threads < 1)
        threads = 1;
    mkdir(out_folder, 0755);

    double start = now();
    if (!open_chunks(argv[2], atoi(argv[3])) || !read_records(argv[1]))
        return 1;
    pthread_t *workers = calloc((size_t)threads, sizeof(pthread_t));
    for (int i = 0; i < threads; i++)
        pthread_create(&workers[i], NULL, unpack, NULL);
    for (int i = 0; i < threads; i++)
        pthread_join(workers[i], NULL);
    printf("result wall=%.4f files=%lld bytes=%lld\n", now() - start, (long long)atomic_load(&files_done),
           (long long)atomic_load(&bytes_done));
    return atomic_load(&failed) ? 1 : 0;
}
