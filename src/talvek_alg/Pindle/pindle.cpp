// The linear-solver front-end: hands its four arguments, unchanged and by position, to the engine
// function of `_pindle` that the module's namespace holds when it is called, and returns what the
// engine returns.
#include "talvek_alg/common/module.hpp"

namespace py = pybind11;
using namespace talvek_alg;

namespace {

// For the diagonal example the exact solution is [1, 0.5, 0.5, 0.25]. The printed values only come
// close to it, because the residual bound is 1e-8 of |b| = 2.
constexpr const char* kSolverDoc = R"doc(The mixed HHL solver is an optimization of the HHL algorithm, which is mainly applied to solve large-scale linear equations, such as computational fluid dynamics.

Parameters:
    A(``numpy.array``): represents the matrix :math:`A` of ``Ax = b``.

    b(``List[float]``): represent the :math:`b` of ``Ax = b``.

    maxdim(``int``): represent max dimension of Kyrlov subspace

    iter_Kyrlov_subspace_pre(``double``): represent min iterative residual error

Return:
    solution x.

Example:
    .. code-block:: python

        from talvek_alg.Pindle.pindle import iter_sparse_mixed_subspace_solver
        import numpy as np

        if __name__ == "__main__":
            A = np.matrix([[1,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,4]])
            b = np.array([1,1,1,1])
            result = iter_sparse_mixed_subspace_solver(A, b, 2, 1e-8)
            print(result)

    The function above would give results:

    .. code-block:: python

        [0.9999999906308088, 0.49999999795048944, 0.49999999795048944, 0.25000000161032976]
)doc";

}  // namespace

TALVEK_ALG_MODULE(pindle, m) {
  ModuleSetup setup(m, nullptr, Framework::kNotUsed);
  // The engine function is bound here, at import. The wrapper below reads it back by name when
  // called, so a caller who rebinds this attribute redirects the public solver.
  m.attr("_iter_sparse_mixed_subspace_solver") =
      import_from_sibling("_pindle", "_iter_sparse_mixed_subspace_solver");
  def_function(m, "iter_sparse_mixed_subspace_solver",
               [](py::object A, py::object b, py::object maxdim, py::object iter_Kyrlov_subspace_pre) {
                 // All four arguments pass unchanged. Checks of A, b, maxdim and the bound happen
                 // only in the engine.
                 return global_name("_iter_sparse_mixed_subspace_solver")(A, b, maxdim, iter_Kyrlov_subspace_pre);
               },
               kSolverDoc, py::arg("A"), py::arg("b"), py::arg("maxdim"), py::arg("iter_Kyrlov_subspace_pre"));
}
