// module_calls.h: every call the bridge makes into a module goes through a
// ModuleCalls, whose members are named and typed as the module's function
// list (C_Sign, ...), so that a call reads as a call of the module.
//
// Each call is traced (trace_line.h) and what the module writes to the standard
// streams meanwhile is held back (module_output.h) and handed on after the
// call. Nothing else is added: the module's answer comes back unchanged.
#pragma once

#include "module/p11.h"

namespace keystore::pkcs11 {

struct ModuleIdentity;

// C_Initialize has no member here: modules.cpp calls it through the raw list, with a trace line
// and an OutputCapture of its own, before it makes any call through this class.
class ModuleCalls {
 public:
  // Stores both without calling the module; the identity and the function list must outlive this
  // object.
  ModuleCalls(ModuleIdentity& module, CK_FUNCTION_LIST* functions) : module_(module), f_(functions) {}

  // The last test at loading: a module that does not answer CKR_OK here is finalized, released and
  // left out.
  CK_RV C_GetInfo(CK_INFO_PTR info);
  // With null slots only count is set. Slots may appear before the second call, which can then
  // answer CKR_BUFFER_TOO_SMALL.
  CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count);
  CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
  CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
  CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count);
  CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
  CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR session);
  // Closing a session destroys its session objects, and closing the last one on a token also ends
  // the login.
  CK_RV C_CloseSession(CK_SESSION_HANDLE session);
  CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
  // The login holds for all the application's sessions with the token, not for this one alone.
  CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinSize);
  CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR object);
  CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
  // An attribute with a null pValue gets its length only. One that cannot be read fails the call,
  // yet the others are still filled in.
  CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                            CK_ULONG count);
  CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                            CK_ULONG count);
  CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
  // The search is over when count comes back 0: 25 matches with maximum 10 come as 10, 10, 5, then
  // 0.
  CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum, CK_ULONG_PTR count);
  CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session);
  CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  // A null out asks for the size and, like a buffer too small, leaves the operation active; other
  // outcomes end it.
  CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataSize, CK_BYTE_PTR out,
                  CK_ULONG_PTR outSize);
  CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize);
  CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataSize, CK_BYTE_PTR out,
                  CK_ULONG_PTR outSize);
  CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize);
  CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataSize, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureSize);
  CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureSize);
  CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  // The size goes in by value, as nothing is written back; a mismatch ends the operation too.
  CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataSize, CK_BYTE_PTR signature,
                 CK_ULONG signatureSize);
  CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureSize);
  CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR attributes,
                      CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
  CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                          CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
  CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                    CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);

 private:
  // A reference, since the atomics in ModuleIdentity rule out a copy.
  ModuleIdentity& module_;
  CK_FUNCTION_LIST* f_;
};

}  // namespace keystore::pkcs11
