#pragma once

#include "foundation/FArray.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

// Splits a string at delimiter bytes when it is constructed; empty tokens never occur.
class FStringTokenizer : public FObject {
public:
    // Every byte of the delimiter string is one delimiter; null means blank, LF, CR and tab.
    // The string is split up to its first NUL; a null string gives no tokens.
    FStringTokenizer(FString* string, FString* delimiters);

    static FStringTokenizer* tokenizerWithString(FString* string, FString* delimiters);

    FString* className() override;
    // The token list's description.
    FString* description() override;
    // True only for the tokenizer itself.
    bool isEqual(FObject* other) override;

    // The tokens in order, as FString objects.
    FMutableArray* tokens() const { return _tokens.get(); }

protected:
    ~FStringTokenizer() override = default;

private:
    void split(FString* string);

    FRef<FString> _delimiters;
    FRef<FMutableArray> _tokens;
};
