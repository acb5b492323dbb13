/* Results of the SLE service layer's application functions: 0 success,
 * otherwise one of these. A lower-layer result n is mostly given as
 * SLE_ERR_BASE + n; the functions that pass a lower result up unchanged say
 * so. */
#ifndef SLE_ERRCODE_H
#define SLE_ERRCODE_H

#define SLE_ERR_BASE 0x80006000u
#define SLE_ERR_INVALID_PARAM 0x80006003u
#define SLE_ERR_FAIL 0x80006004u
#define SLE_ERR_NOT_SUPPORTED 0x80006006u
#define SLE_ERR_NULL_POINTER 0x80006008u
#define SLE_ERR_NOT_FOUND 0x80006009u
#define SLE_ERR_WRONG_STATE 0x8000600Au
#define SLE_ERR_NOT_POSTED 0x8000600Bu
#define SLE_ERR_AUTH_FAIL 0x8000600Cu
#define SLE_ERR_PAIR_FAIL 0x8000600Fu
#define SLE_ERR_BUSY 0x80006010u
#define SLE_ERR_NOT_ENABLED 0x80006011u
#define SLE_ERR_HID_NOT_STORED 0x80006012u
#define SLE_ERR_LIMIT 0x80006013u
#define SLE_ERR_COPY 0x80006014u
#define SLE_ERR_ALLOC 0x80006015u

#endif
