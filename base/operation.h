/* Whether an item is read or written: one code for the client library, the
 * daemon, the bridge and the networks. The values are those of the
 * operation byte on the client-daemon wire (1 read, 2 write), so a wire
 * codec may use them as they are. */
#ifndef QV_BASE_OPERATION_H
#define QV_BASE_OPERATION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QvOperation {
    QV_READ = 1,
    QV_WRITE = 2
} QvOperation;

#ifdef __cplusplus
}
#endif

#endif
