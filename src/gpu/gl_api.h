// OpenGL entry points of the OpenGL backend, looked up through the host's
// context seam (gl_host.h) so that nothing links a GL library directly.
#pragma once

#include <GL/glcorearb.h>

// The single list of GL functions the backend uses. Each row pairs a function pointer type from
// glcorearb.h with the function's name without its gl prefix, and whoever expands the list passes
// a macro X that says what a row becomes. A new function needs just one new row here to gain its
// member in GlApi. Type and name must belong together, as nothing in the macro checks the pair.
// Every row but the last has to end in a backslash, and a // comment inside the list would swallow
// the rows after it. Old basic calls such as Clear and Viewport are listed too, since none are
// linked directly.
#define KELVANE_GL_FUNCTIONS(X)                                                                                     \
    X(PFNGLCREATESHADERPROC, CreateShader)                                                                            \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                                                                            \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                                                                          \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                                                                              \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                                                    \
    X(PFNGLDELETESHADERPROC, DeleteShader)                                                                            \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                                                          \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                                                          \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                                                                \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                                                          \
    X(PFNGLATTACHSHADERPROC, AttachShader)                                                                            \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                                                                              \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                                                            \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                                                                  \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                                                                                \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                                                                \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                                                                                  \
    X(PFNGLUNIFORM1FPROC, Uniform1f)                                                                                  \
    X(PFNGLUNIFORM2IPROC, Uniform2i)                                                                                  \
    X(PFNGLUNIFORM4IPROC, Uniform4i)                                                                                  \
    X(PFNGLUNIFORM2FPROC, Uniform2f)                                                                                  \
    X(PFNGLUNIFORM4FPROC, Uniform4f)                                                                                  \
    X(PFNGLBLENDCOLORPROC, BlendColor)                                                                                \
    X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)                                                                  \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)                                                          \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                                                                      \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                                                                      \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                                                                          \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                                                                                \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                                                                                \
    X(PFNGLBUFFERDATAPROC, BufferData)                                                                                \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                                                              \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)                                                      \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed)                                              \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                                                                      \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                                                                      \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                                                                \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)                                                            \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)                                                        \
    X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                                                                      \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)                                                                    \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)                                                              \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)                                                                    \
    X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage)                                                              \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)                                                      \
    X(PFNGLVIEWPORTPROC, Viewport)                                                                                    \
    X(PFNGLENABLEPROC, Enable)                                                                                        \
    X(PFNGLDISABLEPROC, Disable)                                                                                      \
    X(PFNGLSCISSORPROC, Scissor)                                                                                      \
    X(PFNGLCLEARCOLORPROC, ClearColor)                                                                                \
    X(PFNGLCLEARSTENCILPROC, ClearStencil)                                                                            \
    X(PFNGLSTENCILMASKPROC, StencilMask)                                                                              \
    X(PFNGLSTENCILFUNCPROC, StencilFunc)                                                                              \
    X(PFNGLSTENCILOPPROC, StencilOp)                                                                                  \
    X(PFNGLCOLORMASKPROC, ColorMask)                                                                                  \
    X(PFNGLCLEARPROC, Clear)                                                                                          \
    X(PFNGLGENTEXTURESPROC, GenTextures)                                                                              \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures)                                                                        \
    X(PFNGLBINDTEXTUREPROC, BindTexture)                                                                              \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri)                                                                          \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D)                                                                                \
    X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                                                                          \
    X(PFNGLCOPYTEXSUBIMAGE2DPROC, CopyTexSubImage2D)                                                                  \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)                                                                              \
    X(PFNGLREADPIXELSPROC, ReadPixels)                                                                                \
    X(PFNGLREADBUFFERPROC, ReadBuffer)                                                                                \
    X(PFNGLDRAWARRAYSPROC, DrawArrays)                                                                                \
    X(PFNGLLINEWIDTHPROC, LineWidth)                                                                                  \
    X(PFNGLFINISHPROC, Finish)                                                                                        \
    X(PFNGLFLUSHPROC, Flush)                                                                                          \
    X(PFNGLGETSTRINGPROC, GetString)                                                                                  \
    X(PFNGLGETERRORPROC, GetError)

// One function pointer per row of the list, in list order, so that backend code calls
// gl.Clear(...) where it would otherwise call glClear(...). The members have no initialisers: an
// object with static storage starts out all null, while a local one would hold indeterminate
// pointers. The table must therefore be filled before the first call through it, since calling a
// null pointer is undefined. On Windows, looked-up GL addresses can depend on the context they
// were obtained under, so a table filled for one context should not be assumed to hold for
// another.
struct GlApi {
// Turns a row into a member declaration: X(PFNGLCLEARPROC, Clear) becomes PFNGLCLEARPROC Clear;
// with the name used as it stands. The macro is undefined again after the struct, so it does not
// leak into files that include this header.
#define KELVANE_GL_MEMBER(type, name) type name;
    // No semicolon follows because each expanded row already brings its own. Reordering the list
    // reorders these members, so code should refer to them by name and not by position.
    KELVANE_GL_FUNCTIONS(KELVANE_GL_MEMBER)
#undef KELVANE_GL_MEMBER
};

// The table every backend source calls through.
extern GlApi gl;
