/*
 * Passes PKCS#11 calls on to a module one for one, leaving arguments and return value as they are,
 * and records what happened around them. The ModuleCalls methods are thin: each hands invoke a
 * lambda that describes the arguments, one that makes the call, and one that reads the results.
 * invoke alone fixes the order: describe, call under output capture, note the return value, trace
 * the results, then deliver what the module printed. The lambdas capture the parameters by
 * reference, which holds because invoke runs them before the method returns. Trace code must
 * therefore only read through the caller's pointers, and results only where the return value says
 * they were filled.
 */
#include "module/module_calls.h"

#include <string>

#include "module/module_identity.h"
#include "module/module_output.h"
#include "module/names.h"
#include "module/trace_line.h"
#include "provider_answer.h"

namespace keystore::pkcs11 {
namespace {

// isFault: a return value that says nothing of the call's input: the token,
// its session or the module's state is gone, the device failed, memory ran
// out, the user is not logged in, or an operation of an earlier call is
// still active.
bool isFault(CK_RV rv) {
  // Whatever is not listed counts as no fault: CKR_OK, CKR_BUFFER_TOO_SMALL, answers about the
  // input such as CKR_SIGNATURE_INVALID or CKR_PIN_INCORRECT, and codes a vendor defines. A code
  // added here changes only what noteProviderCall is told, not what the caller gets back.
  switch (rv) {
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_SLOT_ID_INVALID:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_PIN_EXPIRED:
    case CKR_PIN_LOCKED:
    case CKR_OPERATION_ACTIVE:
    case CKR_FUNCTION_CANCELED:
      return true;
    default:
      return false;
  }
}

// invoke makes one call into a module: describe adds its arguments to the
// trace line, call makes it, and results adds what it gave back.
template <typename Describe, typename Call, typename Results>
CK_RV invoke(ModuleIdentity& module, const char* function, Describe describe, Call call, Results results) {
  // A module that ended the process from within a call may hold its own
  // locks: what runs after it on this thread calls no module.
  if (base::supervision::inModuleCall()) return CKR_FUNCTION_FAILED;
  // A call refused above returns before this point, so it leaves no trace line and is not noted as
  // a provider call.
  TraceLine line(function);
  // The arguments are described before the call because several are in-out: a count or size holds
  // the caller's room now and the module's answer afterwards. Described later, the room would be
  // lost.
  if (line.on()) describe(line);
  line.begin();
  // These outlive the inner block on purpose: the capture fills them, and they are used once it is
  // gone.
  std::string text;
  bool truncated = false;
  std::uint64_t dropped = 0;
  CK_RV rv;
  {
    // The capture spans the module's call and nothing else. Its block closes before the noting,
    // tracing and delivery below, so that their own output is not taken for the module's.
    OutputCapture capture(module, function);
    rv = call();
    capture.finish(text, truncated);
    // Read after finish and before the capture is destroyed at the end of the block.
    dropped = capture.dropped();
  }
  // Noted for successes and failures alike, with the raw return value, the verdict of isFault and
  // the function that names return values.
  noteProviderCall({function, rv, isFault(rv), knownReturnValueName});
  // The results lambda runs whatever the call returned, so each one has to check rv itself before
  // it reads an output that a failed call may have left unset.
  if (line.on()) results(line, rv);
  line.end(rv);
  // Delivered only after the trace line has ended, so the module's text does not land in the
  // middle of it. A call that printed nothing delivers nothing.
  if (!text.empty()) deliverModuleOutput(module, function, text, truncated, dropped);
  return rv;
}

// The results step of calls that give nothing back but their return value, or whose output is left
// out of the trace.
void nothing(TraceLine&, CK_RV) {}

// The length a call gave back in *size, when it says it did.
void givenLength(TraceLine& line, const char* name, CK_RV rv, const CK_ULONG* size) {
  // CKR_BUFFER_TOO_SMALL counts too, since the module then gives the length it needs: room for 128
  // bytes and a signature of 256 trace as 128 before the call and 256 after it. After other
  // failures the value may still be the caller's own, so it is not shown as an answer.
  if ((rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) && size != nullptr) line.bytes(name, *size);
}

}  // namespace

// There is no argument to describe, and what the module says of itself in info is not traced.
CK_RV ModuleCalls::C_GetInfo(CK_INFO_PTR info) {
  return invoke(module_, "C_GetInfo", [](TraceLine&) {}, [&] { return f_->C_GetInfo(info); }, nothing);
}

CK_RV ModuleCalls::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  return invoke(
      module_, "C_GetSlotList",
      [&](TraceLine& l) {
        l.flag("tokenPresent", tokenPresent != CK_FALSE);
        // Null slots is the first step of the usual pair of calls: it asks for the number of slots
        // alone, and *count need not be set beforehand, so it is not read here.
        if (slots == nullptr) {
          l.text("slots", "NULL");
        } else if (count != nullptr) {
          // Before the call *count is the number of entries that slots has room for.
          l.number("room", *count);
        }
      },
      [&] { return f_->C_GetSlotList(tokenPresent, slots, count); },
      [&](TraceLine& l, CK_RV rv) {
        // The same variable now holds the module's number, which with CKR_BUFFER_TOO_SMALL is the
        // room needed: room 2 and count 5 mean that a list of five did not fit.
        if ((rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) && count != nullptr) l.number("count", *count);
      });
}

CK_RV ModuleCalls::C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return invoke(
      module_, "C_GetSlotInfo", [&](TraceLine& l) { l.number("slot", slot); },
      [&] { return f_->C_GetSlotInfo(slot, info); }, nothing);
}

CK_RV ModuleCalls::C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return invoke(
      module_, "C_GetTokenInfo", [&](TraceLine& l) { l.number("slot", slot); },
      [&] { return f_->C_GetTokenInfo(slot, info); },
      [&](TraceLine& l, CK_RV rv) {
        // Of the token's description only the flags are traced, and only after success, when the
        // module has filled the structure.
        if (rv == CKR_OK && info != nullptr) l.handle("flags", info->flags);
      });
}

CK_RV ModuleCalls::C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count) {
  return invoke(
      module_, "C_GetMechanismList",
      [&](TraceLine& l) {
        l.number("slot", slot);
        // The same two steps as in C_GetSlotList: null types asks for the count, and *count is
        // read as room only when there is a buffer.
        if (types == nullptr) {
          l.text("mechanisms", "NULL");
        } else if (count != nullptr) {
          l.number("room", *count);
        }
      },
      [&] { return f_->C_GetMechanismList(slot, types, count); },
      [&](TraceLine& l, CK_RV rv) {
        if ((rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) && count != nullptr) l.number("count", *count);
      });
}

CK_RV ModuleCalls::C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return invoke(
      module_, "C_GetMechanismInfo",
      [&](TraceLine& l) {
        l.number("slot", slot);
        // A mechanism without a parameter, built only so that the bare type is traced by the same
        // formatter as the mechanisms of the other calls. The module gets type itself.
        CK_MECHANISM m{type, nullptr, 0};
        l.mechanism(&m);
      },
      [&] { return f_->C_GetMechanismInfo(slot, type, info); }, nothing);
}

CK_RV ModuleCalls::C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                                 CK_SESSION_HANDLE_PTR session) {
  return invoke(
      module_, "C_OpenSession",
      [&](TraceLine& l) {
        l.number("slot", slot);
        // The text depends on CKF_RW_SESSION alone, because PKCS#11 requires CKF_SERIAL_SESSION in
        // every call: flags 6 traces both names, flags 4 the serial one. The module gets flags
        // unchanged.
        l.text("flags", (flags & CKF_RW_SESSION) != 0 ? "CKF_SERIAL_SESSION|CKF_RW_SESSION" : "CKF_SERIAL_SESSION");
      },
      [&] { return f_->C_OpenSession(slot, flags, application, notify, session); },
      [&](TraceLine& l, CK_RV rv) {
        // The handle exists only after success. It is the value by which later lines of the same
        // session can be matched to this one.
        if (rv == CKR_OK && session != nullptr) l.handle("session", *session);
      });
}

CK_RV ModuleCalls::C_CloseSession(CK_SESSION_HANDLE session) {
  return invoke(
      module_, "C_CloseSession", [&](TraceLine& l) { l.handle("session", session); },
      [&] { return f_->C_CloseSession(session); }, nothing);
}

CK_RV ModuleCalls::C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return invoke(
      module_, "C_GetSessionInfo", [&](TraceLine& l) { l.handle("session", session); },
      [&] { return f_->C_GetSessionInfo(session, info); },
      [&](TraceLine& l, CK_RV rv) {
        // The state is one of the CKS_ numbers of PKCS#11, which tell a read-only from a
        // read-write session and whether a user is logged in.
        if (rv == CKR_OK && info != nullptr) l.number("state", info->state);
      });
}

CK_RV ModuleCalls::C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinSize) {
  // The PIN is never traced, not even its length.
  return invoke(
      module_, "C_Login",
      [&](TraceLine& l) {
        // Only the normal user has a name here; another type appears as its number, so CKU_SO
        // shows as 0.
        l.handle("session", session).text("user", user == CKU_USER ? "CKU_USER" : std::to_string(user));
        l.text("pin", pin == nullptr ? "NULL (the token's own reader)" : "***");
      },
      [&] { return f_->C_Login(session, user, pin, pinSize); }, nothing);
}

CK_RV ModuleCalls::C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                  CK_OBJECT_HANDLE_PTR object) {
  return invoke(
      module_, "C_CreateObject",
      [&](TraceLine& l) { l.handle("session", session).attributes("template", attributes, count); },
      [&] { return f_->C_CreateObject(session, attributes, count, object); },
      [&](TraceLine& l, CK_RV rv) {
        // A failed creation leaves no object to name, so the handle is read only after CKR_OK.
        if (rv == CKR_OK && object != nullptr) l.handle("object", *object);
      });
}

CK_RV ModuleCalls::C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return invoke(
      module_, "C_DestroyObject", [&](TraceLine& l) { l.handle("session", session).handle("object", object); },
      [&] { return f_->C_DestroyObject(session, object); }, nothing);
}

CK_RV ModuleCalls::C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  // The one array is traced twice: as the request before the call, and afterwards for the lengths
  // the module wrote into it. The lengths are traced whatever the return value, since PKCS#11 has
  // the module set them per attribute even when it answers CKR_ATTRIBUTE_SENSITIVE,
  // CKR_ATTRIBUTE_TYPE_INVALID or CKR_BUFFER_TOO_SMALL. An attribute it could not give then has
  // CK_UNAVAILABLE_INFORMATION as its length, which shows which one failed.
  return invoke(
      module_, "C_GetAttributeValue",
      [&](TraceLine& l) {
        l.handle("session", session).handle("object", object).attributes("template", attributes, count);
      },
      [&] { return f_->C_GetAttributeValue(session, object, attributes, count); },
      [&](TraceLine& l, CK_RV) { l.attributes("lengths", attributes, count); });
}

CK_RV ModuleCalls::C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  // Unlike in C_GetAttributeValue the template is input only, so there is nothing to read back.
  return invoke(
      module_, "C_SetAttributeValue",
      [&](TraceLine& l) {
        l.handle("session", session).handle("object", object).attributes("template", attributes, count);
      },
      [&] { return f_->C_SetAttributeValue(session, object, attributes, count); }, nothing);
}

// Opens a search on the session. It stays active until C_FindObjectsFinal, and PKCS#11 allows a
// session only one at a time.
CK_RV ModuleCalls::C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return invoke(
      module_, "C_FindObjectsInit",
      [&](TraceLine& l) { l.handle("session", session).attributes("template", attributes, count); },
      [&] { return f_->C_FindObjectsInit(session, attributes, count); }, nothing);
}

CK_RV ModuleCalls::C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum,
                                 CK_ULONG_PTR count) {
  return invoke(
      module_, "C_FindObjects", [&](TraceLine& l) { l.handle("session", session).number("room", maximum); },
      [&] { return f_->C_FindObjects(session, objects, maximum, count); },
      [&](TraceLine& l, CK_RV rv) {
        // After a failure neither the count nor the handles can be relied on, so none is read.
        if (rv != CKR_OK || count == nullptr) return;
        l.number("count", *count);
        std::string handles;
        // The loop stops at the caller's room as well as at the module's count, because a module
        // may report more than it was asked for. With room 64 and a reported count of 100, the
        // line shows count 100 but reads only the 64 entries the buffer has.
        for (CK_ULONG i = 0; i < *count && i < maximum; ++i) {
          // Joins the handles with single spaces, as in "7 9 12".
          handles += (i == 0 ? "" : " ") + std::to_string(objects[i]);
        }
        // The batch that ends a search has a count of 0 and so no list of objects.
        if (!handles.empty()) l.text("objects", handles);
      });
}

CK_RV ModuleCalls::C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  // Ends the search and frees the session for the next one, so it is also needed after a search
  // given up halfway.
  return invoke(
      module_, "C_FindObjectsFinal", [&](TraceLine& l) { l.handle("session", session); },
      [&] { return f_->C_FindObjectsFinal(session); }, nothing);
}

// The operations: init with a mechanism and a key, then one call with data
// in and a buffer out, and a final call that ends an operation left active.

#define VARNOK_INIT_CALL(NAME)                                                                                 \
  CK_RV ModuleCalls::NAME(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {      \
    return invoke(                                                                                           \
        module_, #NAME, [&](TraceLine& l) { l.handle("session", session).mechanism(mechanism).handle("key", key); }, \
        [&] { return f_->NAME(session, mechanism, key); }, nothing);                                         \
  }

// Each use defines one whole method. The macro's argument is both the member called and, as #NAME,
// the name traced and noted, so the two cannot drift apart. An init call gives nothing back but
// its return value; the operation it starts stays active on the session for the data call that
// follows.
VARNOK_INIT_CALL(C_EncryptInit)
VARNOK_INIT_CALL(C_DecryptInit)
VARNOK_INIT_CALL(C_SignInit)
VARNOK_INIT_CALL(C_VerifyInit)
#undef VARNOK_INIT_CALL

#define VARNOK_DATA_CALL(NAME, IN, OUT)                                                                   \
  CK_RV ModuleCalls::NAME(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataSize, CK_BYTE_PTR out, \
                          CK_ULONG_PTR outSize) {                                                         \
    return invoke(                                                                                        \
        module_, #NAME,                                                                                   \
        [&](TraceLine& l) {                                                                               \
          l.handle("session", session).bytes(IN, dataSize);                                              \
          if (out == nullptr) {                                                                           \
            l.text(OUT, "NULL");                                                                          \
          } else if (outSize != nullptr) {                                                                \
            l.bytes(OUT, *outSize);                                                                       \
          }                                                                                               \
        },                                                                                                \
        [&] { return f_->NAME(session, data, dataSize, out, outSize); },                                  \
        [&](TraceLine& l, CK_RV rv) { givenLength(l, OUT, rv, outSize); });                               \
  }

VARNOK_DATA_CALL(C_Encrypt, "data", "encrypted")
VARNOK_DATA_CALL(C_Decrypt, "encrypted", "data")
VARNOK_DATA_CALL(C_Sign, "data", "signature")
#undef VARNOK_DATA_CALL

#define VARNOK_FINAL_CALL(NAME, OUT)                                                                   \
  CK_RV ModuleCalls::NAME(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {          \
    return invoke(                                                                                     \
        module_, #NAME, [&](TraceLine& l) { l.handle("session", session); },                           \
        [&] { return f_->NAME(session, out, outSize); },                                               \
        [&](TraceLine& l, CK_RV rv) { givenLength(l, OUT, rv, outSize); });                            \
  }

VARNOK_FINAL_CALL(C_EncryptFinal, "encrypted")
VARNOK_FINAL_CALL(C_DecryptFinal, "data")
VARNOK_FINAL_CALL(C_SignFinal, "signature")
#undef VARNOK_FINAL_CALL

CK_RV ModuleCalls::C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataSize, CK_BYTE_PTR signature,
                            CK_ULONG signatureSize) {
  // Written out rather than made by the data macro because the signature is input: both sizes are
  // known before the call and no length comes back. The verdict is the return value itself, and a
  // wrong signature (CKR_SIGNATURE_INVALID) is no fault to isFault.
  return invoke(
      module_, "C_Verify",
      [&](TraceLine& l) { l.handle("session", session).bytes("data", dataSize).bytes("signature", signatureSize); },
      [&] { return f_->C_Verify(session, data, dataSize, signature, signatureSize); }, nothing);
}

CK_RV ModuleCalls::C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureSize) {
  // The other final calls give output and trace its length; this one takes the signature in, so
  // its size belongs to the arguments.
  return invoke(
      module_, "C_VerifyFinal",
      [&](TraceLine& l) { l.handle("session", session).bytes("signature", signatureSize); },
      [&] { return f_->C_VerifyFinal(session, signature, signatureSize); }, nothing);
}

CK_RV ModuleCalls::C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                                 CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return invoke(
      module_, "C_GenerateKey",
      [&](TraceLine& l) { l.handle("session", session).mechanism(mechanism).attributes("template", attributes, count); },
      [&] { return f_->C_GenerateKey(session, mechanism, attributes, count, key); },
      [&](TraceLine& l, CK_RV rv) {
        // The new key is known only by this handle; its value does not pass through here.
        if (rv == CKR_OK && key != nullptr) l.handle("key", *key);
      });
}

CK_RV ModuleCalls::C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                     CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                     CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                     CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  return invoke(
      module_, "C_GenerateKeyPair",
      [&](TraceLine& l) {
        l.handle("session", session).mechanism(mechanism);
        // The halves have a template each, traced under separate names, since the same attribute
        // type can stand in both with different values.
        l.attributes("public", publicTemplate, publicCount).attributes("private", privateTemplate, privateCount);
      },
      [&] {
        return f_->C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                                     publicKey, privateKey);
      },
      [&](TraceLine& l, CK_RV rv) {
        // The two handles are set together, and only by success, so one check covers both.
        if (rv != CKR_OK) return;
        if (publicKey != nullptr) l.handle("public", *publicKey);
        if (privateKey != nullptr) l.handle("private", *privateKey);
      });
}

CK_RV ModuleCalls::C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                               CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return invoke(
      module_, "C_DeriveKey",
      [&](TraceLine& l) {
        // The existing key is traced as "base" and the derived one below as "key", which keeps the
        // two handles apart on one line.
        l.handle("session", session).mechanism(mechanism).handle("base", base).attributes("template", attributes, count);
      },
      [&] { return f_->C_DeriveKey(session, mechanism, base, attributes, count, key); },
      [&](TraceLine& l, CK_RV rv) {
        if (rv == CKR_OK && key != nullptr) l.handle("key", *key);
      });
}

}  // namespace keystore::pkcs11
