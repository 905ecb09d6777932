#include "toolkit/rtl/Classes.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_ != nullptr) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
    // Children go first, newest first, so a child may still use older siblings
    // while it shuts down. A child's destructor unregisters itself.
    while (!owned_.empty()) delete owned_.back();
    if (owner_ != nullptr) owner_->removeOwned(this);
}

void TComponent::removeOwned(TComponent* child) {
    owned_.erase(std::remove(owned_.begin(), owned_.end(), child), owned_.end());
}
