// The bitmap data object and its insertion into a rich edit (see
// ImageDataObject.h).
#include "ImageDataObject.h"

// Wraps one bitmap as COM data so that OLE can turn it into a static object inside a rich edit.
// PlaceBitmap drives it all: it creates the data object, stores the bitmap through SetData, and
// hands the object to OleCreateStaticFromData, which fetches the picture back through GetData. The
// stored handle is borrowed, so the caller's bitmap must stay valid until PlaceBitmap returns.
HRESULT STDMETHODCALLTYPE CImageDataObject::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
    *object = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CImageDataObject::AddRef() { return ULONG(InterlockedIncrement(&references_)); }

// The count is kept in a local because the object's members are gone once it deletes itself.
ULONG STDMETHODCALLTYPE CImageDataObject::Release() {
  const LONG left = InterlockedDecrement(&references_);
  if (left == 0) delete this;
  return ULONG(left);
}

HRESULT STDMETHODCALLTYPE CImageDataObject::GetData(FORMATETC*, STGMEDIUM* medium) {
  if (!medium) return E_POINTER;
  // A copy each time: whoever asks frees what it gets, the bitmap stays ours.
  HANDLE copy = OleDuplicateData(medium_.hBitmap, CF_BITMAP, GMEM_FIXED);
  if (!copy) return E_HANDLE;
  medium->tymed = TYMED_GDI;
  medium->hBitmap = static_cast<HBITMAP>(copy);
  // With no release object named, ReleaseStgMedium on the receiver's side deletes the copied
  // bitmap itself.
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CImageDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CImageDataObject::QueryGetData(FORMATETC*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CImageDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }

// Copies the structures but not the bitmap behind the handle; the release argument is ignored, so
// ownership does not move here.
HRESULT STDMETHODCALLTYPE CImageDataObject::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL) {
  if (!format || !medium) return E_POINTER;
  format_ = *format;
  medium_ = *medium;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CImageDataObject::EnumFormatEtc(DWORD, IEnumFORMATETC**) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CImageDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CImageDataObject::DUnadvise(DWORD) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CImageDataObject::EnumDAdvise(IEnumSTATDATA**) { return E_NOTIMPL; }

HRESULT CImageDataObject::PlaceBitmap(IRichEditOle* richEdit, HBITMAP bitmap) {
  if (!richEdit || !bitmap) return E_INVALIDARG;
  // The UI thread has COM already (S_FALSE): that count is given back at
  // once. A thread without it keeps it, for the objects the rich edit holds.
  if (CoInitialize(nullptr) == S_FALSE) CoUninitialize();
  // The count starts at 0 and QueryInterface raises it to 1; that single reference is the one
  // given back by data->Release() at the end.
  auto* object = new CImageDataObject;
  IDataObject* data = nullptr;
  (void)object->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&data));

  STGMEDIUM medium{};
  medium.tymed = TYMED_GDI;
  medium.hBitmap = bitmap;
  medium.pUnkForRelease = nullptr;
  FORMATETC format{CF_BITMAP, nullptr, DVASPECT_CONTENT, -1, TYMED_GDI};
  (void)data->SetData(&format, &medium, FALSE);

  // All start null so that the shared cleanup releases just what was obtained, whichever step
  // fails.
  IOleClientSite* site = nullptr;
  IStorage* storage = nullptr;
  IOleObject* ole = nullptr;
  ILockBytes* bytes = nullptr;
  // From here each step runs only if the ones before succeeded, and the first failure is carried
  // to the return.
  HRESULT result = richEdit->GetClientSite(&site);
  if (SUCCEEDED(result) && !site) result = E_FAIL;
  // TRUE ties the global memory to the byte array: it is freed with the last reference to it.
  if (SUCCEEDED(result)) result = CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes);
  if (SUCCEEDED(result))
    result = StgCreateDocfileOnILockBytes(bytes, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &storage);
  if (SUCCEEDED(result))
    result = OleCreateStaticFromData(data, IID_IOleObject, OLERENDER_FORMAT, &format, site, storage,
                                     reinterpret_cast<void**>(&ole));
  if (SUCCEEDED(result) && !ole) result = E_FAIL;
  if (SUCCEEDED(result)) {
    (void)OleSetContainedObject(ole, TRUE);
    REOBJECT reobject{};
    reobject.cbStruct = sizeof reobject;
    // Inserts at the current selection, replacing whatever is selected there.
    reobject.cp = REO_CP_SELECTION;
    result = ole->GetUserClassID(&reobject.clsid);
    if (SUCCEEDED(result)) {
      reobject.poleobj = ole;
      reobject.pstg = storage;
      reobject.polesite = site;
      reobject.dvaspect = DVASPECT_CONTENT;
      reobject.dwFlags = 0;
      result = richEdit->InsertObject(&reobject);
    }
  }
  // An inserted object stays alive through the rich edit's own references; after a failure these
  // calls drop the local ones.
  if (ole) ole->Release();
  if (site) site->Release();
  if (storage) storage->Release();
  if (bytes) bytes->Release();  // the storage holds its own reference
  data->Release();
  // Folds other success codes into S_OK: S_FALSE (1) comes back as 0, while E_FAIL passes
  // unchanged.
  return SUCCEEDED(result) ? S_OK : result;
}
