/*
 * Fills an ImageServices table with the working implementations: registry pull, lookup and import
 * through a container runtime, and layer extraction. The lambdas capture nothing, so the table
 * holds no state and can be copied or have single entries replaced. Where an entry can report
 * failure, the underlying error is reduced to its message text.
 */
#include "kavrik/oci/docker_import.hpp"
#include "kavrik/oci/layer.hpp"
#include "kavrik/oci/pull.hpp"
#include "kavrik/vm/resolve_image.hpp"

#include <vorn_common/process.hpp>

#include <chrono>

namespace kavrik {

ImageServices default_image_services() {
  ImageServices services;
  services.pull = [](const std::string& reference, const std::filesystem::path& images_dir,
                     const std::optional<RegistryCredentials>& credentials) -> tl::expected<PulledImage, std::string> {
    std::optional<oci::Credentials> creds;
    // Without credentials creds stays empty, which differs from passing an empty username and
    // password.
    if (credentials) creds = oci::Credentials{credentials->username, credentials->password};
    auto pulled = oci::pull_image(reference, images_dir, creds);
    if (!pulled) return tl::make_unexpected(std::move(pulled.error().message));
    return std::move(*pulled);
  };
  services.runtime_has_image = [](const std::string& runtime, const std::string& reference) {
    // The arguments are passed as a list, so the reference stays one argument whatever characters
    // it holds.
    vorn_common::process::Command command({runtime, "image", "inspect", reference});
    command.out = vorn_common::process::Sink::null();
    command.err = vorn_common::process::Sink::null();
    // A runtime whose daemon hangs must not hold the creation forever.
    command.timeout = std::chrono::minutes(2);
    auto ran = vorn_common::process::run(command);
    // A lookup that could not be run gives false, just like a missing image; the caller cannot
    // tell the two apart.
    return ran && ran->success();
  };
  services.import_image = [](const std::string& runtime, const std::string& reference,
                             const std::filesystem::path& images_dir) -> tl::expected<PulledImage, std::string> {
    auto imported = oci::import_from_container_runtime(runtime, reference, images_dir);
    if (!imported) return tl::make_unexpected(std::move(imported.error().message));
    return std::move(*imported);
  };
  services.extract = [](const std::vector<std::string>& layers,
                        const std::filesystem::path& dest) -> tl::expected<void, std::string> {
    // Layers are handed on in the caller's order, which matters because later image layers
    // override earlier ones.
    auto extracted = oci::extract_layers(layers, dest);
    if (!extracted) return tl::make_unexpected(std::move(extracted.error().message));
    return {};
  };
  return services;
}

}  // namespace kavrik
