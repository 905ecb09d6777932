#pragma once
// The component model shared by the window's controls and the TFTP server
// component: an object root and components that own and destroy their children.
#include <memory>
#include <vector>

#include "toolkit/rtl/SysUtils.h"

/// Root of the class hierarchy.
class TObject {
public:
    virtual ~TObject() = default;
};

/// A named object that may own other components; an owner destroys what it
/// owns, in reverse order of creation, when it is destroyed itself.
/// Owned by one thread (the window's, for the window and everything in it).
class TComponent : public TObject {
public:
    /// Registers with owner, which then destroys this component. owner may be null.
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const String& Name() const { return name_; }
    void SetName(const String& name) { name_ = name; }

private:
    void removeOwned(TComponent* child);

    TComponent* owner_;
    String name_;
    std::vector<TComponent*> owned_;
};
