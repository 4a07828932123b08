// A data object that carries one bitmap, and the insertion of that bitmap
// into a rich edit as a static OLE object (the error dialog's severity
// pictures). UI thread only.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <richole.h>

class CImageDataObject final : public IDataObject {
 public:
  /// Inserts the bitmap at the rich edit's selection. S_OK once inserted;
  /// otherwise the failing call's result (E_FAIL without a client site),
  /// and nothing is inserted. The bitmap stays the caller's.
  static HRESULT PlaceBitmap(IRichEditOle* richEdit, HBITMAP bitmap);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override;
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) override;
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** advises) override;

 private:
  CImageDataObject() = default;
  ~CImageDataObject() = default;  // through Release only

  LONG references_ = 0;
  BOOL release_ = FALSE;  // never set: the bitmap is not the object's to free
  STGMEDIUM medium_{};
  FORMATETC format_{};
};
